#!/usr/bin/env python3
"""Per-handshake instruction breakdown from two callgrind profiles of the
server, one after a small number of handshakes and one after a larger number:
their difference divided by the difference in handshakes is the cost of one
handshake, without start-up and shutdown.

Every function's own instructions (exclusive Ir) go to one category, so the
categories add up to the total. Small generic helpers (string compares,
memcpy, hash tables, stacks, thread-local look-ups, printf) pass their cost
on to their callers, split in proportion to what each caller spent in them,
so that a strcmp run by a name look-up counts as look-up. Allocation and
locks keep their own cost whoever calls them.

Also prints call counts per handshake (malloc, fetches, locks, ...), the
cost of a few groups of functions including everything they call, and the
system calls per handshake from two `strace -c -f` summaries.

Usage: callgrind_breakdown.py --callgrind SMALL.out N_SMALL LARGE.out N_LARGE
                              [--strace SMALL.txt N_SMALL LARGE.txt N_LARGE]
                              [--json OUT.json]
"""

import argparse
import collections
import json
import os
import re
import sys

# ----------------------------------------------------------------------------
# Reading callgrind's output format


class Profile:
    def __init__(self):
        self.self_cost = collections.Counter()  # fn -> exclusive Ir
        self.calls = collections.Counter()  # (caller, callee) -> calls
        self.edge_cost = collections.Counter()  # (caller, callee) -> inclusive Ir of those calls
        self.file_of = {}  # fn -> source file of the function
        self.total = 0


def read_profile(path):
    """Functions are keyed (object basename, function name)."""
    prof = Profile()
    names = {"ob": {}, "fl": {}, "fn": {}}
    kind_of = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl", "cfl": "fl",
               "fn": "fn", "cfn": "fn"}
    ob = fl = fn = None
    cob = cfn = None
    pending_call = None  # calls count of the call whose cost line comes next
    npos = 1
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line[0] == "#":
                continue
            c = line[0]
            if c.isdigit() or c in "+-*":
                parts = line.split()
                if len(parts) <= npos:
                    continue
                ir = int(parts[npos])
                if pending_call is not None:
                    callee = (cob or ob, cfn)
                    caller = (ob, fn)
                    prof.calls[(caller, callee)] += pending_call
                    prof.edge_cost[(caller, callee)] += ir
                    pending_call = None
                    cob = None
                else:
                    prof.self_cost[(ob, fn)] += ir
                    prof.total += ir
                continue
            key, _, value = line.partition("=")
            if key in kind_of:
                kind = kind_of[key]
                m = re.match(r"\((\d+)\)(?: (.*))?$", value)
                if m:
                    if m.group(2) is not None:
                        names[kind][m.group(1)] = m.group(2)
                    value = names[kind].get(m.group(1), "?")
                if kind == "ob":
                    value = os.path.basename(value)
                if key == "ob":
                    ob = value
                elif key == "fl":
                    fl = value
                elif key == "fn":
                    fn = re.sub(r"@.*$", "", value)  # symbol versions: pthread_rwlock_unlock@@GLIBC_2.34
                    prof.file_of.setdefault((ob, fn), fl)
                elif key == "cob":
                    cob = value
                elif key == "cfn":
                    cfn = re.sub(r"@.*$", "", value)
                continue
            if key == "calls":
                pending_call = int(value.split()[0])
            elif key == "positions":
                npos = len(value.split())
    skip_stubs(prof)
    return prof


def skip_stubs(prof):
    """PLT stubs (callgrind shows them as unnamed code of object "???") pass
    each call on to one function: the call goes straight to that function,
    with the stub's few instructions."""
    out = collections.defaultdict(list)
    for (caller, callee) in prof.calls:
        out[caller].append(callee)
    stubs = {f: out[f][0] for f in out if f[0] == "???" and len(out[f]) == 1 and f != out[f][0]}
    for (caller, callee) in list(prof.calls):
        if callee in stubs and caller not in stubs:
            target = stubs[callee]
            prof.calls[(caller, target)] += prof.calls.pop((caller, callee))
            prof.edge_cost[(caller, target)] += prof.edge_cost.pop((caller, callee))
    for stub, target in stubs.items():
        prof.calls.pop((stub, target), None)
        prof.edge_cost.pop((stub, target), None)
        prof.self_cost[target] += prof.self_cost.pop(stub, 0)


def difference(large, small, handshakes):
    """Per-handshake costs: (large - small) / handshakes."""
    d = Profile()
    for fnkey in set(large.self_cost) | set(small.self_cost):
        d.self_cost[fnkey] = (large.self_cost[fnkey] - small.self_cost[fnkey]) / handshakes
    for e in set(large.calls) | set(small.calls):
        d.calls[e] = (large.calls[e] - small.calls[e]) / handshakes
        d.edge_cost[e] = (large.edge_cost[e] - small.edge_cost[e]) / handshakes
    d.file_of = {**small.file_of, **large.file_of}
    d.total = (large.total - small.total) / handshakes
    return d


# ----------------------------------------------------------------------------
# Categories

ALLOC = re.compile(
    r"^(malloc|free|calloc|realloc|cfree|__libc_(malloc|free|calloc|realloc)|_int_(malloc|free|realloc)|"
    r"malloc_consolidate|tcache_\w+|unlink_chunk|sysmalloc|alloc_perturb|_mid_memalign|"
    r"CRYPTO_(malloc|zalloc|free|realloc|clear_free|clear_realloc|strdup|strndup|memdup|secure_\w+)|"
    r"operator new.*|operator delete.*|__gnu_cxx::new_allocator.*|ossl_prov_free_key)$"
)
LOCKS = re.compile(
    r"^(_*pthread_(rwlock|mutex|spin|once)\w*|lll_\w+|__lll_\w+|futex_\w+|"
    r"CRYPTO_THREAD_(read_lock|write_lock|unlock|run_once|lock_new|lock_free)|CRYPTO_atomic_\w+)$"
)
# Helpers whose cost belongs to whoever called them.
HELPER = re.compile(
    r"^(__)?(str|mem|wcs|stp)\w*$|^__(str|mem|stp|wmem|raw)\w*_(avx2|avx|evex|sse2|sse4_\d|ssse3|erms|unaligned|rtm)\w*$|"
    r"^(OPENSSL_(strcasecmp|strncasecmp|strlcpy|strlcat|strnlen|hexchar2int|sk_\w+)|ossl_(tolower|toupper|ctype_check|"
    r"isdigit|isalpha|isspace)|OPENSSL_LH_\w+|ossl_sa_\w+|sa_doall|sa_doall_\w+|OPENSSL_sk_\w+|sk_\w+|"
    r"lh_\w+|getrn|expand|contract|"
    r"CRYPTO_THREAD_(get_local|set_local|get_current_id|compare_id)|pthread_(getspecific|setspecific|self|equal)|"
    r"__tls_get_addr|___tls_get_addr|update_get_addr|_dl_update_slotinfo|"
    r"getpid|__getpid|"
    r"(__)?v?s?n?printf\w*|_IO_\w+|__printf_\w+|__vsnprintf_internal|__vsprintf_internal|__vfprintf_internal|"
    r"__?_?printf_fp\w*|printf_positional|_itoa_word|_itoa|__strchrnul\w*|outstring\w*|__find_specmb\w*|"
    r"__parse_one_specmb|group_number|_i18n_number_rewrite|__mpn_\w+|hack_digit|__guess_grouping|"
    r"isxdigit|tolower|toupper|__ctype_\w+|bsearch|qsort|msort_with_tmp\w*|__qsort_r|"
    r"OPENSSL_cleanse|CRYPTO_memcmp)$"
)
LOOKUP_FILES = re.compile(
    r"crypto/(evp/evp_fetch|core_fetch|core_namemap|core_algorithm|evp/names|evp/mac_meth|evp/kdf_meth|"
    r"property/\w+|objects/\w+|encode_decode/\w+|store/\w+)\.c"
)
LOOKUP_NAMES = re.compile(
    r"(_fetch(_by_number|_from_prov|_\w+)?$|^ossl_method_store_\w+|^ossl_namemap_\w+|^ossl_property_\w+|"
    r"^OBJ_\w+|^ossl_obj_\w+|^OSSL_(DECODER|ENCODER)\w*|^ossl_(de|en)coder_\w+|^EVP_\w+_(is_a|names_do_all|"
    r"get0_name|get0_provider)|^evp_is_a|^evp_names_do_all|^ossl_provider_(doall_activated|up_ref|free|"
    r"activate_fallbacks|test_flags|get0_dispatch|libctx)|^ossl_lib_ctx_get_data|^ossl_algorithm_do_all|"
    r"^EVP_get_(cipher|digest)byname\w*|^evp_get_(cipher|digest)byname\w*|^ssl_evp_(cipher|md)_fetch)"
)
MATHS_FILES = re.compile(
    r"(crypto/(ec|bn|sha|aes|modes|hmac|chacha|poly1305|rand|md5|camellia|des|ffc|dh|rsa|x86_64cpuid)[/.\-]|"
    r"providers/implementations/(rands|kdfs|macs|digests|ciphers/cipher_aes|ciphers/cipher_chacha|"
    r"exchange/ecx_exch|exchange/ecdh_exch|signature/ecdsa_sig)|"
    r"\.s$|\.S$)"
)
MATHS_NAMES = re.compile(
    r"^(ecp_nistz256\w*|ossl_ec\w*|ec_\w+|EC_\w+|ecdsa_\w+|ossl_ecdsa\w*|bn_\w+|BN_\w+|__bn\w*|"
    r"x25519\w*|ossl_x25519\w*|fe51?_\w+|x25519_fe\w+|ossl_ecx\w*|"
    r"sha\d+_\w+|SHA\d+_\w+|ossl_sha\w*|sha\d+_block\w*|KECCAK\w*|"
    r"aesni_\w+|aes_\w+|AES_\w+|vpaes_\w+|gcm_\w+|CRYPTO_gcm128_\w+|ossl_gcm\w*|ossl_aes\w*|"
    r"HMAC\w*|hmac_\w+|kdf_hkdf\w*|HKDF\w*|hkdf_\w+|tls13_hkdf_expand\w*|"
    r"drbg_\w+|ossl_drbg\w*|ossl_rand_drbg\w*|ctr_\w+|RAND_\w+|ossl_rand_\w+|"
    r"OPENSSL_ia32_\w+|OPENSSL_cpuid\w*|ChaCha20\w*|Poly1305\w*|poly1305_\w+)$"
)
KEYLOG_NAMES = re.compile(
    r"^(nss_keylog_int|ssl_log_secret|ssl_log_rsa_client_key_exchange|"
    r".*HandshakeHooks::onKeyLog.*|.*Watch::onKeyLog.*|.*handover::.*fromHex.*|.*handover::.*nibble.*)$"
)

CATEGORIES = [
    ("maths", "maths: EC P-256 sign, x25519, SHA-2, HMAC/HKDF, AES, DRBG"),
    ("lookup", "look-ups: fetches, name maps, property queries, OBJ, decoders"),
    ("plumbing", "other libcrypto: EVP/provider glue, params, ASN.1, ERR, BIO"),
    ("libssl", "libssl: TLS state machine, extensions, tickets"),
    ("keylog", "key-log text: OpenSSL writes it, we read it back"),
    ("alloc", "allocation: malloc/free, CRYPTO_malloc, new/delete"),
    ("locks", "locks: pthread rwlock/mutex/once, CRYPTO_THREAD_*"),
    ("ours", "our code (trivane, libstdc++)"),
    ("libc", "libc other: syscall wrappers, misc"),
    ("other", "other (ld.so, unattributed)"),
]


def plain(name):
    """A function's name without callgrind's recursion mark and GCC's clone suffixes."""
    name = (name or "?").split("'")[0]
    return re.sub(r"\.(constprop|isra|part|cold|lto_priv)(\.\d+)*", "", name)


def classify(fnkey, file_of):
    ob, fn = fnkey
    fn = plain(fn)
    if fn.startswith("0x"):
        # Unnamed code: by object.
        if ob.startswith("libcrypto"):
            return "plumbing"
        if ob.startswith("libssl"):
            return "libssl"
        return "other"
    base = re.sub(r"\(.*", "", fn).strip()  # C++ names with arguments
    if KEYLOG_NAMES.match(fn) or KEYLOG_NAMES.match(base):
        return "keylog"
    if ALLOC.match(base) or ALLOC.match(fn):
        return "alloc"
    if LOCKS.match(base):
        return "locks"
    if HELPER.match(base) and not ob.startswith("trivane"):
        return "helper"
    src = file_of.get(fnkey) or ""
    if ob.startswith("libcrypto") or ob.startswith("libssl"):
        if LOOKUP_NAMES.search(base) or LOOKUP_FILES.search(src):
            return "lookup"
        if ob.startswith("libssl"):
            return "libssl"
        if MATHS_NAMES.match(base) or MATHS_FILES.search(src):
            return "maths"
        return "plumbing"
    if ob.startswith("trivane") or ob.startswith("libstdc++") or ob.startswith("libgcc"):
        return "ours"
    if ob.startswith("libc.so") or ob.startswith("libc-") or ob.startswith("libm"):
        return "libc"
    return "other"


def attribute(prof):
    """Exclusive cost per category and per (category, function), helpers folded into callers."""
    cat = {fnkey: classify(fnkey, prof.file_of) for fnkey in prof.self_cost}
    callers = collections.defaultdict(list)  # callee -> [(caller, inclusive)]
    for (caller, callee), incl in prof.edge_cost.items():
        if caller != callee and incl > 0:
            callers[callee].append((caller, incl))
            cat.setdefault(caller, classify(caller, prof.file_of))
            cat.setdefault(callee, classify(callee, prof.file_of))
    owned = collections.Counter()  # (category, fn) -> cost
    held = collections.Counter()  # helper -> cost still to pass on
    for fnkey, cost in prof.self_cost.items():
        if cat[fnkey] == "helper":
            held[fnkey] += cost
        else:
            owned[(cat[fnkey], fnkey)] += cost
    # Pass helpers' cost up, at most a few levels (helpers calling helpers).
    for _ in range(8):
        if not held:
            break
        nxt = collections.Counter()
        for h, cost in held.items():
            ups = callers.get(h)
            if not ups:
                owned[("other", h)] += cost
                continue
            weight = sum(w for _, w in ups)
            for caller, w in ups:
                share = cost * w / weight
                if cat[caller] == "helper":
                    nxt[caller] += share
                else:
                    # Named after the helper, in its caller's category.
                    owned[(cat[caller], ("via", caller, h))] += share
        held = nxt
    for h, cost in held.items():
        owned[("other", h)] += cost
    return owned


def fname(fnkey):
    if fnkey[0] == "via":
        _, caller, helper = fnkey
        return f"{short(helper[1])} (from {short(caller[1])})"
    return short(fnkey[1])


def short(name):
    name = name or "?"
    name = name.replace("(anonymous namespace)::", "")
    name = re.sub(r"\(.*$", "", name)  # arguments
    name = re.sub(r"^net::", "", name)
    return name if len(name) <= 60 else name[:57] + "..."


# ----------------------------------------------------------------------------
# Figures


def calls_into(prof, pred):
    """Calls per handshake into functions matching pred, from functions that do not."""
    return sum(n for (caller, callee), n in prof.calls.items() if pred(callee) and not pred(caller))


def inclusive(prof, pred):
    """Instructions per handshake spent in functions matching pred, including what they call:
    the inclusive cost of every call entering the group from outside it."""
    return sum(c for (caller, callee), c in prof.edge_cost.items() if pred(callee) and not pred(caller))


def name_is(*names):
    wanted = set(names)
    return lambda k: plain(k[1]) in wanted


def name_matches(pattern):
    rx = re.compile(pattern)
    return lambda k: bool(rx.search(plain(k[1])))


def count_figures(d):
    f = collections.OrderedDict()
    f["malloc + calloc + realloc calls"] = calls_into(d, name_is("malloc", "calloc", "realloc"))
    f["free calls"] = calls_into(d, name_is("free", "cfree"))
    f["  of which free(NULL) (no _int_free)"] = calls_into(d, name_is("free", "cfree")) - sum(
        n for (a, b), n in d.calls.items() if plain(a[1]) == "free" and plain(b[1]) == "_int_free")
    f["CRYPTO_malloc/zalloc calls (included above)"] = calls_into(d, name_is("CRYPTO_malloc", "CRYPTO_zalloc"))
    f["operator new calls (included above)"] = calls_into(d, name_matches(r"^operator new"))
    f["EVP fetches (inner_evp_generic_fetch)"] = calls_into(d, name_is("inner_evp_generic_fetch"))
    f["provider digest fetches by name (ossl_prov_digest_fetch)"] = calls_into(d, name_is("ossl_prov_digest_fetch"))
    f["method store look-ups (ossl_method_store_fetch/cache_get)"] = calls_into(
        d, name_is("ossl_method_store_fetch", "ossl_method_store_cache_get"))
    f["name map look-ups (ossl_namemap_name2num*)"] = calls_into(
        d, name_is("ossl_namemap_name2num", "ossl_namemap_name2num_n"))
    f["decoder/encoder calls (OSSL_DECODER*/OSSL_ENCODER*)"] = calls_into(d, name_matches(r"^OSSL_(DE|EN)CODER"))
    f["OBJ_* calls"] = calls_into(d, name_matches(r"^OBJ_"))
    f["rwlock read locks"] = calls_into(d, name_matches(r"^(__)?pthread_rwlock_rdlock"))
    f["rwlock write locks"] = calls_into(d, name_matches(r"^(__)?pthread_rwlock_wrlock"))
    f["mutex locks"] = calls_into(d, name_matches(r"^(__)?pthread_mutex_lock"))
    f["getpid calls"] = calls_into(d, name_matches(r"^(__)?getpid$"))
    f["strcmp/strcasecmp calls"] = calls_into(d, name_matches(r"^(__)?str(case)?cmp|^OPENSSL_strcasecmp"))
    f["sprintf calls (key-log hex)"] = calls_into(d, name_matches(r"^(__)?v?sprintf"))
    return f


def group_figures(d):
    g = collections.OrderedDict()
    lookup_pred = lambda k: classify(k, d.file_of) == "lookup"
    g["SSL_do_handshake (all of it)"] = inclusive(d, name_is("SSL_do_handshake"))
    g["look-up functions with what they call"] = inclusive(d, lookup_pred)
    g["key-log: nss_keylog_int + our onKeyLog"] = inclusive(d, lambda k: bool(KEYLOG_NAMES.match(plain(k[1]))))
    g["session ticket (tls_construct_new_session_ticket)"] = inclusive(d, name_is("tls_construct_new_session_ticket"))
    g["CertificateVerify signature (tls_construct_cert_verify)"] = inclusive(d, name_is("tls_construct_cert_verify"))
    g["key share (ssl_generate_pkey + ssl_derive)"] = inclusive(
        d, name_is("ssl_generate_pkey", "ssl_generate_pkey_group", "ssl_derive"))
    g["HKDF-Expand-Label (tls13_hkdf_expand)"] = inclusive(d, name_is("tls13_hkdf_expand"))
    g["  of which the HKDF fetch by name (EVP_KDF_fetch)"] = sum(
        c for (a, b), c in d.edge_cost.items() if plain(a[1]) == "tls13_hkdf_expand" and plain(b[1]) == "EVP_KDF_fetch")
    g["digest fetched by name in providers' set_params (ossl_prov_digest_fetch)"] = inclusive(
        d, name_is("ossl_prov_digest_fetch"))
    g["walks of the whole name map (EVP_KEYMGMT_names_do_all)"] = inclusive(d, name_is("EVP_KEYMGMT_names_do_all"))
    g["OSSL_PARAM_locate (parameters by name)"] = inclusive(d, name_is("OSSL_PARAM_locate", "OSSL_PARAM_locate_const"))
    g["SSL_new + SSL_free"] = inclusive(d, name_is("SSL_new", "SSL_free"))
    g["ERR_set_mark/ERR_pop_to_mark/ERR_clear_error"] = inclusive(
        d, name_is("ERR_set_mark", "ERR_pop_to_mark", "ERR_clear_error", "ERR_clear_last_mark"))
    return g


def read_strace(path):
    calls = collections.Counter()
    errors = collections.Counter()
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 5 or not re.match(r"^[\d.]+$", parts[0]) or parts[-1] == "total":
                continue
            name = parts[-1]
            nums = parts[:-1]
            calls[name] += int(nums[3])
            if len(nums) >= 5:
                errors[name] += int(nums[4])
    return calls, errors


# ----------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--callgrind", nargs=4, metavar=("SMALL", "N_SMALL", "LARGE", "N_LARGE"), required=True)
    ap.add_argument("--strace", nargs=4, metavar=("SMALL", "N_SMALL", "LARGE", "N_LARGE"))
    ap.add_argument("--top", type=int, default=4, help="top functions shown per category")
    ap.add_argument("--json", help="also write the figures here")
    args = ap.parse_args()

    small, n_small, large, n_large = args.callgrind
    n = int(n_large) - int(n_small)
    d = difference(read_profile(large), read_profile(small), n)
    owned = attribute(d)
    by_cat = collections.Counter()
    for (c, _), cost in owned.items():
        by_cat[c] += cost
    total = d.total
    out = {"handshakes": n, "total_ir": total, "categories": {}, "counts": {}, "groups": {}, "syscalls": {}}

    print(f"Per full handshake (difference of {n_large} and {n_small} handshakes): "
          f"{total:,.0f} instructions (Ir)\n")
    print("| category | Ir per handshake | share | top functions (Ir per handshake) |")
    print("|---|---:|---:|---|")
    for key, label in CATEGORIES:
        cost = by_cat.get(key, 0)
        tops = sorted(((v, f) for (c, f), v in owned.items() if c == key), key=lambda t: -t[0])
        merged = collections.Counter()
        for v, f in tops:
            merged[fname(f)] += v
        top = [f"{name} {v / 1000:,.1f}k" for name, v in merged.most_common(args.top) if v > 0]
        print(f"| {label} | {cost:,.0f} | {100 * cost / total:.1f} % | {'; '.join(top)} |")
        out["categories"][key] = {"ir": cost, "share": cost / total, "top": merged.most_common(12)}
    rest = total - sum(by_cat.values())
    if abs(rest) > 0.001 * total:
        print(f"| (rounding) | {rest:,.0f} | | |")

    print("\nCalls per handshake:\n")
    print("| what | per handshake |")
    print("|---|---:|")
    for k, v in count_figures(d).items():
        print(f"| {k} | {v:,.1f} |")
        out["counts"][k] = v

    print("\nGroups, including everything they call (they overlap):\n")
    print("| group | Ir per handshake | share |")
    print("|---|---:|---:|")
    for k, v in group_figures(d).items():
        print(f"| {k} | {v:,.0f} | {100 * v / total:.1f} % |")
        out["groups"][k] = v

    if args.strace:
        s_small, sn_small, s_large, sn_large = args.strace
        sn = int(sn_large) - int(sn_small)
        c1, e1 = read_strace(s_small)
        c2, e2 = read_strace(s_large)
        rows = []
        for name in set(c1) | set(c2):
            per = (c2[name] - c1[name]) / sn
            err = (e2[name] - e1[name]) / sn
            if abs(per) >= 0.005:
                rows.append((per, err, name))
        rows.sort(reverse=True)
        tot = sum(r[0] for r in rows)
        print(f"\nSystem calls per handshake (strace -c -f, difference of {sn_large} and {sn_small}): {tot:.1f}\n")
        print("| system call | per handshake | failed |")
        print("|---|---:|---:|")
        for per, err, name in rows:
            print(f"| {name} | {per:.2f} | {err:.2f} |")
            out["syscalls"][name] = {"calls": per, "errors": err}

    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1, default=str)


if __name__ == "__main__":
    sys.exit(main())
