# shellcheck shell=bash disable=SC2016
# Test hosts for tests/check-playbook, sourced by it: sshd instances on 127.0.0.1, each a fresh
# host of its own. Each sshd runs in a mount namespace where /usr, /var and /root are covered by
# an overlay on a tmpfs: what a role installs there (the programs, dpkg's and rpm's databases,
# the latter in /root on Debian) stays in that host and is gone when it stops; the rest of the
# machine, /tmp with the trees of installations among it, is shared. Each host has its own host
# key, and takes the one client key, for root, and no password. The hosts are stopped by their
# pids when the script ends.

scratch=$(mktemp -d /tmp/check-playbook.XXXXXX)
host_pids=()
stop_hosts() {
    local pid socket
    # The connections Ansible keeps open to each host end first, and with them its sessions there.
    for socket in "$scratch"/cp/*; do
        if [ -S "$socket" ]; then
            ssh -o ControlPath="$socket" -O exit check-playbook >/dev/null 2>&1 || true
        fi
    done
    for pid in "${host_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${host_pids[@]}"; do
        while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
    done
    rm -rf "$scratch"
}
trap stop_hosts EXIT

# A port on 127.0.0.1 that no one listens on now.
free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The namespace's script: the overlays, the host's flavour, then sshd, which leaves its pid in
# the pid file. A flavour makes the host look like another distribution: zypper (openSUSE) and
# dnf (Fedora) get tests/fake-package-manager as that package manager, plain has no package
# manager at all, and each loses every other package manager it may have had from this machine,
# so that none but its own is found there. noexec mounts /tmp so that nothing there may run
# (Ansible's temporary files are there), and noapt has no python3-apt.
host_script='set -e
mount -t tmpfs -o mode=0700 parmconv-host "$1"
for dir in usr var root; do
    mkdir "$1/$dir" "$1/$dir-work"
    mount -t overlay parmconv-host -o "lowerdir=/$dir,upperdir=$1/$dir,workdir=$1/$dir-work" "/$dir"
done
rm -f /root/.bashrc  # the start-up file of the machine (pyenv, say) would run at each SSH command
release() { printf "NAME=\"%s\"\nID=%s\nVERSION_ID=%s\nPRETTY_NAME=\"%s %s\"\n" "$1" "$2" "$3" "$1" "$3" >/usr/lib/os-release; }
only() { for manager in apt-get dnf dnf5 yum zypper; do [ "$manager" = "$1" ] || rm -f "/usr/bin/$manager"; done; }
case $4 in
zypper) release "openSUSE Leap" opensuse-leap 15.6 && only zypper && cp "$5" /usr/bin/zypper ;;
dnf) release "Fedora Linux" fedora 40 && only dnf && cp "$5" /usr/bin/dnf ;;
plain) release "Plain Linux" plain 1 && only none ;;
noexec) mount --bind /tmp /tmp && mount -o remount,bind,noexec /tmp ;;
noapt) rm -rf /usr/lib/python3/dist-packages/apt /usr/lib/python3/dist-packages/apt_pkg* \
    /usr/lib/python3/dist-packages/aptsources ;;
esac
mkdir -p /run/sshd
exec /usr/sbin/sshd -f "$2" -E "$3"'


declare -A host_port host_pid
ssh-keygen -q -t ed25519 -N '' -C check-playbook -f "$scratch/client_key"
: >"$scratch/known_hosts"

# How each host gets a mount namespace of its own, as the unit tests make theirs. unshare makes
# every mount in it private by default, which fails where / is not a mount point (a chroot); there
# the mounts are left as they are. That is only sound where they are private already, or a host's
# overlays would reach the machine and every other host: a probe mounted in such a namespace must
# not be seen outside it.
choose_unshare() {
    local probe=$scratch/propagation-probe
    unshare_mounts=(unshare -m)
    "${unshare_mounts[@]}" true 2>/dev/null && return
    unshare_mounts=(unshare -m --propagation unchanged)
    "${unshare_mounts[@]}" true 2>/dev/null || {
        echo "check-playbook: cannot make a mount namespace for the test hosts (unshare -m):" \
            "$("${unshare_mounts[@]}" true 2>&1)" >&2
        exit 1
    }
    mkdir "$probe"
    "${unshare_mounts[@]}" mount -t tmpfs parmconv-probe "$probe"
    if [ "$(stat -c %d "$probe")" != "$(stat -c %d "$scratch")" ]; then
        umount "$probe"
        echo "check-playbook: / is not a mount point here (a chroot?), and the mount it is in is" \
            "shared with the machine, so that the test hosts' mounts would reach it: bind the" \
            "root onto itself (mount --bind DIR DIR) before entering it" >&2
        exit 1
    fi
    rmdir "$probe"
}

# Starts each host NAME, or NAME:FLAVOUR.
start_hosts() {
    local name flavour dir port
    [ "$(id -u)" -eq 0 ] || {
        echo "check-playbook: the plays were not tried: each test host is started as root, in a" \
            "mount namespace of its own (run it as root for them)"
        exit 0
    }
    choose_unshare
    for name in "$@"; do
        flavour=
        [[ $name != *:* ]] || flavour=${name#*:}
        name=${name%%:*}
        dir=$scratch/host-$name
        mkdir -p "$dir/layer"
        port=$(free_port)
        ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$dir/host_key"
        cat >"$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $scratch/client_key.pub
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
EOF
        echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$dir/host_key.pub")" >>"$scratch/known_hosts"
        "${unshare_mounts[@]}" sh -c "$host_script" sh "$dir/layer" "$dir/sshd_config" "$dir/sshd.log" \
            "$flavour" "$PWD/tests/fake-package-manager" ||
            { cat "$dir/sshd.log" >&2; exit 1; }
        for _ in $(seq 100); do [ -s "$dir/sshd.pid" ] && break; sleep 0.05; done
        [ -s "$dir/sshd.pid" ] || { cat "$dir/sshd.log" >&2; exit 1; }
        host_pids+=("$(cat "$dir/sshd.pid")")
        host_port[$name]=$port
        host_pid[$name]=$(cat "$dir/sshd.pid")
    done
}

# The inventory variables that reach a host.
host_vars() {
    echo "ansible_host=127.0.0.1 ansible_port=${host_port[$1]} ansible_user=root"
}

# Runs a command inside a host's namespace and root (which, in a chroot, is not the namespace's
# own), so that it reads the host's own databases; in the host's /, as the caller's directory is
# of another namespace, which a shell there cannot name.
in_host() {
    local name=$1
    shift
    nsenter --mount --root --wdns=/ --target "${host_pid[$name]}" "$@"
}

export ANSIBLE_BECOME_METHOD=su ANSIBLE_FORKS=10 ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 ANSIBLE_RETRY_FILES_ENABLED=0
export ANSIBLE_HOME=$scratch/ansible-home ANSIBLE_LOCAL_TEMP=$scratch/ansible-local
export ANSIBLE_REMOTE_TEMP=$scratch/ansible-remote ANSIBLE_SSH_CONTROL_PATH_DIR=$scratch/cp
export ANSIBLE_PRIVATE_KEY_FILE=$scratch/client_key ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3
export ANSIBLE_SSH_ARGS="-o UserKnownHostsFile=$scratch/known_hosts -o StrictHostKeyChecking=yes \
-o IdentitiesOnly=yes -o BatchMode=yes -o ConnectTimeout=5 -o ControlMaster=auto \
-o ControlPersist=60s"

# Plays the playbook with the test's inventory, or with the one of -i INVENTORY given first; its
# output, whatever it ends with.
play() {
    local hosts=${inventory:?the caller names its inventory}
    if [ "${1:-}" = -i ]; then
        hosts=$2
        shift 2
    fi
    ansible-playbook -i "$hosts" "$@" ansible/convert.yml 2>&1 || true
}
