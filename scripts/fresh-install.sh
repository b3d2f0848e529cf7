#!/usr/bin/env bash
# Runs the README's install blocks as pasted, on a fresh Debian root: makes the
# root with debootstrap (the minimal system, with sudo, as a new machine has
# it), puts the committed sources in the home folder of a user who may use
# sudo, and runs each block of the README's "## Install" section as that user,
# in the sources' folder, exactly as the README shows it; then checks that the
# programs, their modules and their manual pages are where the README says.
# Needs root, debootstrap and a Debian mirror; takes a minute or two
# (scripts/test.sh runs it last when it runs as root). Exit 3: no fresh root
# could be made (no mirror answered), so nothing was tried.
#   sudo bash scripts/fresh-install.sh
# BRIMLET_SUITE (bookworm) and BRIMLET_MIRROR (http://deb.debian.org/debian)
# choose the Debian release and mirror.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
suite=${BRIMLET_SUITE:-bookworm}
mirror=${BRIMLET_MIRROR:-http://deb.debian.org/debian}
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: needs root (debootstrap and chroot)" >&2
  exit 2
fi
command -v debootstrap >/dev/null || { echo "$0: needs debootstrap (apt-get install debootstrap)" >&2; exit 2; }

root=$(mktemp -d /tmp/brimlet-fresh.XXXXXX)
chmod 755 "$root" # the root of the new system
mounted=()
finish() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" || true; done
  rm -rf --one-file-system "$root"
}
trap finish EXIT

echo "== a fresh $suite root in $root"
debootstrap --variant=minbase --include=sudo,ca-certificates "$suite" "$root" "$mirror" >"$root.log" 2>&1 ||
  { tail -20 "$root.log"; echo "$0: no fresh $suite root could be made from $mirror" >&2; exit 3; }
rm -f "$root.log"
for fs in proc sys dev dev/pts; do
  mount --bind "/$fs" "$root/$fs"
  mounted+=("$root/$fs")
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
# Nobody is there to answer a package's questions (console-setup asks for the
# keyboard's character set): debconf takes the defaults, as on a machine
# installed without a screen.
echo 'debconf debconf/frontend select Noninteractive' | chroot "$root" debconf-set-selections

# The sysop: an ordinary user who may use sudo, with the sources from a clone.
chroot "$root" useradd -m -s /bin/bash sysop
echo 'sysop ALL=(ALL) NOPASSWD:ALL' >"$root/etc/sudoers.d/sysop"
mkdir "$root/home/sysop/brimlet"
if git -C "$here" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$here" archive HEAD | tar -x -C "$root/home/sysop/brimlet"
else
  cp -a "$here/." "$root/home/sysop/brimlet/"
fi
chroot "$root" chown -R sysop:sysop /home/sysop/brimlet

# The README's install section, block by block: each indented block is one.
blocks=$(mktemp -d)
awk -v out="$blocks" '
  /^## / { inside = ($0 == "## Install") ; next }
  !inside { next }
  /^    / { if (!open) { n++; open = 1 } ; print substr($0, 5) > (out "/" n ".sh"); next }
  /^$/ && open { next }
  { open = 0 }
' "$here/README.md"
count=$(ls "$blocks" | wc -l)
[ "$count" -ge 2 ] || { echo "$0: the README's Install section has $count blocks" >&2; exit 1; }

run_block() {
  echo "== README install block $1:"
  sed 's/^/    /' "$blocks/$1.sh"
  cp "$blocks/$1.sh" "$root/home/sysop/block.sh"
  chroot "$root" su - sysop -c 'cd ~/brimlet && bash -euo pipefail ~/block.sh'
}
check() {
  chroot "$root" su - sysop -c "$1" || { echo "$0: failed: $1" >&2; exit 1; }
}

run_block 1
check 'for p in brimlet brimlet-wall brimlet-spy; do /usr/local/bin/$p --version; done'
check 'ls /usr/local/lib/brimlet/brimlet-terminal.so /usr/local/lib/brimlet/brimlet-sound.so'
check 'ls /usr/local/share/man/man1/brimlet.1.gz /usr/local/share/man/man1/brimlet-wall.1.gz /usr/local/share/man/man1/brimlet-spy.1.gz'
check 'ls /usr/local/share/brimlet/recipes /usr/local/share/doc/brimlet/guide.md >/dev/null'

run_block 2
check 'dpkg -s brimlet | grep -q "^Status: install ok installed"'
check 'for p in brimlet brimlet-wall brimlet-spy; do /usr/bin/$p --version; done'
check 'ls /usr/share/doc/brimlet/copyright /usr/share/man/man1/brimlet.1.gz'
rm -rf "$blocks"
echo "== the README's install blocks work on a fresh $suite root"
