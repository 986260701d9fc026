# The Debian family's part of the installation, after install-common.sh.
checked_copy "$package" runtime.deb "$package_sha256"
if [ "$repository" = new ]; then
  checked_copy "$key" repository.asc "$key_sha256"
  checked_copy "$sources" repository.sources "$sources_sha256"
  /usr/bin/install -d -m 0755 /etc/apt/keyrings
  /usr/bin/install -m 0644 -- "$work/repository.asc" /etc/apt/keyrings/orvane-docker.asc
  /usr/bin/install -m 0644 -- "$work/repository.sources" /etc/apt/sources.list.d/orvane-docker.sources
fi
# Every copy checked: apt reads the package as its own user.
/bin/chmod 0755 "$work"
/usr/bin/apt-get update
/usr/bin/apt-get install -y "$work/runtime.deb"
