# Installs the local container runtime on Fedora, as the administrator.
#   $1 repository key   $2 package source   $3 package   $4 "new" or "existing" (whether the
#   vendor's repository is configured already)   $5 $6 $7 SHA-256 of the package, key and source
# The three files lie in the person's own cache, which they can change at any moment: each is
# copied into a folder that only the administrator can write and checked there before use.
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
umask 022
work=$(/usr/bin/mktemp -d)
/bin/chmod 0755 "$work"
# checked_copy FILE NAME SHA256: FILE copied into the folder as NAME; 90 when the copy differs.
checked_copy() {
  /usr/bin/install -m 0644 -- "$1" "$work/$2"
  sum=$(/usr/bin/sha256sum <"$work/$2")
  [ "${sum%% *}" = "$3" ] || exit 90
}
checked_copy "$package" runtime.rpm "$package_sha256"
if [ "$repository" = new ]; then
  checked_copy "$key" repository.asc "$key_sha256"
  checked_copy "$sources" repository.sources "$sources_sha256"
  /usr/bin/install -d -m 0755 /etc/pki/rpm-gpg
  /usr/bin/install -m 0644 -- "$work/repository.asc" /etc/pki/rpm-gpg/ORVANE-DOCKER
  /usr/bin/install -m 0644 -- "$work/repository.sources" /etc/yum.repos.d/orvane-docker.repo
fi
/usr/bin/dnf install -y "$work/runtime.rpm"
