# Throwaway vsftpd on 127.0.0.1:$HALVESTA_FTP_PORT (default 22121), passive ports
# HALVESTA_FTP_PASV_MIN..HALVESTA_FTP_PASV_MAX (default the 64 ports above the control
# port). Logs in the store account (15-storeuser.sh) chrooted into $HALVESTA_RUN_DIR/store.
# State under $HALVESTA_RUN_DIR/vsftpd.

vsftpd_start() {
    local port="${HALVESTA_FTP_PORT:-22121}"
    local pmin="${HALVESTA_FTP_PASV_MIN:-$((port + 1))}"
    local pmax="${HALVESTA_FTP_PASV_MAX:-$((port + 64))}"
    local dir="$HALVESTA_RUN_DIR/vsftpd"
    vsftpd_stop >/dev/null 2>&1 || true
    if ! port_free "$port"; then
        echo "vsftpd: port $port is in use" >&2
        return 1
    fi
    mkdir -p "$dir/empty"
    chmod 755 "$dir/empty"
    # Every option must be known to vsftpd 3.0.3: it exits silently (status 2) on an unknown one.
    cat >"$dir/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
pam_service_name=halvesta-ftp
userlist_enable=NO
local_root=$HALVESTA_RUN_DIR/store
chroot_local_user=YES
allow_writeable_chroot=YES
secure_chroot_dir=$dir/empty
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=$pmin
pasv_max_port=$pmax
connect_from_port_20=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
xferlog_enable=YES
vsftpd_log_file=$dir/vsftpd.log
dual_log_enable=NO
ssl_enable=NO
delay_failed_login=0
CONF
    setsid /usr/sbin/vsftpd "$dir/vsftpd.conf" </dev/null >"$dir/stdout.log" 2>&1 &
    echo $! >"$dir/vsftpd.pid"
    wait_listening vsftpd "$port" "$dir/vsftpd.pid"
}

vsftpd_stop() {
    stop_pidfile "$HALVESTA_RUN_DIR/vsftpd/vsftpd.pid"
}
