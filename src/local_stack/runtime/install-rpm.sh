# Fedora's part of the installation, after install-common.sh.
checked_copy "$package" runtime.rpm "$package_sha256"
if [ "$repository" = new ]; then
  checked_copy "$key" repository.asc "$key_sha256"
  checked_copy "$sources" repository.sources "$sources_sha256"
  /usr/bin/install -d -m 0755 /etc/pki/rpm-gpg
  /usr/bin/install -m 0644 -- "$work/repository.asc" /etc/pki/rpm-gpg/ORVANE-DOCKER
  /usr/bin/install -m 0644 -- "$work/repository.sources" /etc/yum.repos.d/orvane-docker.repo
fi
/bin/chmod 0755 "$work"
/usr/bin/dnf install -y "$work/runtime.rpm"
