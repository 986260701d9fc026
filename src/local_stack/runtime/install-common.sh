# Installs the local container runtime as the administrator; the package manager's part follows.
#   $1 repository key   $2 package source   $3 package   $4 "new" or "existing" (whether the
#   vendor's repository is configured already)   $5 $6 $7 SHA-256 of the package, key and source
# The three files lie in the person's own cache, which they can change at any moment: each must
# be a regular file there (no link, device or pipe), is copied into a folder that only the
# administrator can enter, is checked there, and only then made readable to the package
# manager's own user.
set -eu
key=$1 sources=$2 package=$3 repository=$4 package_sha256=$5 key_sha256=$6 sources_sha256=$7
work=
finish() {
  code=$?
  if [ -n "$work" ]; then /bin/rm -rf -- "$work"; fi
  # 126 and 127 are the authorisation agent's own answers (prompt dismissed, not authorised).
  case $code in 126 | 127) exit 1 ;; esac
  exit "$code"
}
trap finish EXIT
case $repository in new | existing) ;; *) exit 2 ;; esac
umask 077
work=$(/usr/bin/mktemp -d)
# checked_copy FILE NAME SHA256: FILE copied into the folder as NAME, then readable to all; 90
# when FILE is no regular file of its own or its copy differs.
checked_copy() {
  # What the path itself is, never where a link there leads.
  [ "$(/usr/bin/stat -c %F -- "$1")" = "regular file" ] || exit 90
  # Opened as it is by then: a link swapped in since is refused rather than followed, and a pipe
  # is read without waiting for a writer (what it gives fails the digest). No package is larger
  # than the download's own limit.
  /usr/bin/dd if="$1" of="$work/$2" iflag=nofollow,nonblock,count_bytes count=5368709120 bs=1048576 status=none ||
    exit 90
  sum=$(/usr/bin/sha256sum <"$work/$2")
  [ "${sum%% *}" = "$3" ] || exit 90
  /bin/chmod 0644 "$work/$2"
}
