#!/usr/bin/env bash
# Lists the Linux-only interfaces that product code uses outside the
# platform folders, and fails when there is one. The product targets macOS:
# what only Linux or glibc has stays behind the platform layer, which has a
# form per host.
#
#   scripts/check-portable.sh [ROOT [FOLDER...]]
#
# ROOT is the source tree (by default this script's), FOLDER the folders
# under it to look through (by default every folder of product code).
set -euo pipefail

# The platform layer: the only folders where Linux-only interfaces belong.
platform_folders=(runtime/src/win launcher/src/platform)
# Product code; tests and tools are never shipped.
product_folders=(runtime/src launcher/src coopproto inigrammar gamelock)
# What exists only on Linux or in glibc: a name for the report, then an
# extended regex.
interfaces=(
  'epoll' 'epoll'
  'eventfd' 'eventfd'
  'inotify' 'inotify'
  'memfd_create' 'memfd_create'
  'prctl' '\bprctl\b|<sys/prctl\.h>'
  '<linux/...>' '<linux/'
  '/proc/' '/proc/'
  '/sys/' '/sys/'
  'CLOCK_MONOTONIC_COARSE' 'CLOCK_MONOTONIC_COARSE'
  'pipe2' '\bpipe2\b'
  'accept4' '\baccept4\b'
  'MSG_NOSIGNAL' '\bMSG_NOSIGNAL\b'
  'SOCK_CLOEXEC' '\bSOCK_CLOEXEC\b'
  'SOCK_NONBLOCK' '\bSOCK_NONBLOCK\b'
  'getrandom' '\bgetrandom\b|<sys/random\.h>'
  'statx' '\bstatx\b'
  'gettid' '\bgettid\b'
  'pthread_mutex_clocklock' '\bpthread_mutex_clocklock\b'
  # The _np calls macOS lacks, and the two-argument pthread_setname_np
  # (macOS names only the calling thread).
  'pthread_*_np' '\bpthread_(attr_)?(get|set)affinity_np\b|\bpthread_(getattr|timedjoin|tryjoin|clockjoin|yield|sigqueue)_np\b|\bpthread_(get|set)attr_default_np\b|\bpthread_(mutex|rwlock)attr_(get|set)kind_np\b|\bpthread_mutex_consistent_np\b|\bpthread_setname_np *\([^,)]*,'
  # The C library's private fields (a glibc mutex's owner and the like).
  '__data/__owner' '\b__data\b|\b__owner\b'
  '<sys/sysinfo.h>' '<sys/sysinfo\.h>'
  # GNU forms: strerror_r returns the text with _GNU_SOURCE and an int
  # elsewhere, so any use picks one; the others macOS lacks.
  'strerror_r' '\bstrerror_r\b'
  'sigabbrev_np' '\bsig(abbrev|descr)_np\b'
  'MADV_HUGEPAGE' '\bMADV_(NO)?HUGEPAGE\b'
  'sched_getaffinity' '\bsched_(get|set)affinity\b|\bCPU_(ZERO|SET|COUNT|ISSET)\b'
  'syncfs' '\bsyncfs\b'
  'ppoll' '\bppoll\b'
  'dlinfo' '\bdlinfo\b|<link\.h>'
  'AF_PACKET' '\bAF_PACKET\b|\bsockaddr_ll\b|<netpacket/'
  'SIGRTMIN' '\bSIGRT(MIN|MAX)\b'
  'MAP_FIXED_NOREPLACE' '\bMAP_FIXED_NOREPLACE\b'
  'process_vm_readv' '\bprocess_vm_(readv|writev)\b'
  'copy_file_range' '\bcopy_file_range\b'
  # POSIX's names of a stat record's times, which Darwin calls st_mtimespec.
  'st_mtim' '\bst_[amc]tim\b'
  # Opening files and folders is the system's own program (xdg-open on
  # Linux, /usr/bin/open on macOS).
  'xdg-open' 'xdg-open\"'
)

root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
shift $(($# > 0 ? 1 : 0))
folders=("$@")
[ ${#folders[@]} -gt 0 ] || folders=("${product_folders[@]}")
cd "$root"

in_platform_folder() {
  local f
  for f in "${platform_folders[@]}"; do
    case "$1" in "$f"/*) return 0 ;; esac
  done
  return 1
}

existing=()
for folder in "${folders[@]}"; do
  [ -d "$folder" ] && existing+=("$folder")
done
sources=(--include='*.c' --include='*.cc' --include='*.cpp' --include='*.h' --include='*.hpp' --include='*.inc'
         --include='*.m' --include='*.mm')

found=0
for ((i = 0; i < ${#interfaces[@]} && ${#existing[@]} > 0; i += 2)); do
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    in_platform_folder "$file" && continue
    echo "$file:${rest%%:*}: ${interfaces[i]}: ${rest#*:}"
    found=$((found + 1))
  done < <(grep -rnE "${sources[@]}" -- "${interfaces[i + 1]}" "${existing[@]}" | sort -t: -k1,1 -k2,2n || true)
done

if [ "$found" -gt 0 ]; then
  echo "$found use(s) of Linux-only interfaces outside the platform folders (${platform_folders[*]})"
  exit 1
fi
echo "no Linux-only interfaces outside the platform folders (${platform_folders[*]}) in ${folders[*]}"
