// nghttp2's HPACK encoder and decoder, an independent implementation for the
// tests: the encoder (tests/support/hpack_encoder.hpp) makes header blocks,
// the decoder (nghttp2_inflater.hpp) reads our answers as a client would.
#pragma once

#include "nghttp2_inflater.hpp"
#include "tests/support/hpack_encoder.hpp"
