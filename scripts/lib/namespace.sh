# shellcheck shell=bash
# For the scripts that run trivane in a private mount and network namespace:
# its own loopback only, so port 8080 is free and no traffic leaves it, and a
# key pair and a settings folder bind-mounted over the paths the service reads,
# seen inside the namespace only. Sourced, by the script outside and again by
# the one that runs inside; it only defines these:
#
#   ns_certs, ns_settings     the paths mounted over: /certs and the settings folder
#   ns_unshare                the unshare command line (an array); append more of
#                             unshare's options, then -- and the command
#   ns_mount_points           outside: makes both mount points (mkdir -p)
#   ns_setup CERTS [SETTINGS] inside: loopback up, CERTS over /certs, SETTINGS (if
#                             given) over the settings folder

ns_certs=/certs
ns_settings=/etc/opt/halvex/trivane
# --propagation private: the bind mounts never reach the host's mount table.
# shellcheck disable=SC2034 # for the scripts that source this
ns_unshare=(unshare --mount --net --propagation private)

# The mount points must exist before anything can be mounted over them.
ns_mount_points() {
  mkdir -p "$ns_certs" "$ns_settings"
}

ns_setup() {
  ip link set lo up
  mount --bind "$1" "$ns_certs"
  if (($# > 1)); then
    mount --bind "$2" "$ns_settings"
  fi
}
