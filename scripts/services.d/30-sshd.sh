# Throwaway OpenSSH sshd serving SFTP only (internal-sftp) on 127.0.0.1:$HALVESTA_SFTP_PORT
# (default 22222) for the store account (15-storeuser.sh): password or the account's ed25519
# keys. Paths are those of the host (no chroot); the served directory is
# $HALVESTA_RUN_DIR/store. Host key: $HALVESTA_RUN_DIR/sshd/ssh_host_ed25519_key(.pub).

sshd_start() {
    local port="${HALVESTA_SFTP_PORT:-22222}"
    local user="${HALVESTA_STORE_USER:-hvstore}"
    local dir="$HALVESTA_RUN_DIR/sshd"
    sshd_stop >/dev/null 2>&1 || true
    if ! port_free "$port"; then
        echo "sshd: port $port is in use" >&2
        return 1
    fi
    mkdir -p "$dir" /run/sshd
    chmod 755 "$dir"
    if [ ! -f "$dir/ssh_host_ed25519_key" ]; then
        ssh-keygen -q -t ed25519 -N '' -C halvesta-test-host -f "$dir/ssh_host_ed25519_key"
    fi
    cat >"$dir/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/ssh_host_ed25519_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $HALVESTA_RUN_DIR/store-user/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin no
AllowUsers $user
AllowTcpForwarding no
AllowAgentForwarding no
X11Forwarding no
PermitTTY no
Subsystem sftp internal-sftp
ForceCommand internal-sftp -d $HALVESTA_RUN_DIR/store
LogLevel VERBOSE
CONF
    # sshd re-executes itself and therefore insists on an absolute path.
    if ! /usr/sbin/sshd -f "$dir/sshd_config" -E "$dir/sshd.log"; then
        echo "sshd: failed to start (see $dir/sshd.log)" >&2
        return 1
    fi
    wait_listening sshd "$port"
}

sshd_stop() {
    stop_pidfile "$HALVESTA_RUN_DIR/sshd/sshd.pid"
}
