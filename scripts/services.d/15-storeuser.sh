# The account the throwaway FTP and SFTP servers log in as, its keys and the directory both
# servers serve. The account has no shell (nologin) and is refused by everything but the test
# servers' own PAM service and sshd configuration.
#   HALVESTA_STORE_USER (hvstore), HALVESTA_STORE_PASS, HALVESTA_STORE_KEY_PASS
# Files under $HALVESTA_RUN_DIR/store-user: client_ed25519 (no passphrase),
# client_ed25519_pass (passphrase HALVESTA_STORE_KEY_PASS), authorized_keys.
# Served directory: $HALVESTA_RUN_DIR/store (owned by the account).
#
# Several run directories may share the account (the test servers and scripts/run); each one
# started registers in $storeuser_registry. The last one to stop removes the account and the
# PAM service, but only when these scripts made the account (its comment says so): an account
# that was there before stays, and so does the PAM service it may be using.
storeuser_registry=/run/halvesta-store-user
storeuser_comment="Halvesta test storage (scripts/services)"

storeuser_entry() {
    echo "$storeuser_registry/$(printf '%s' "$HALVESTA_RUN_DIR" | tr '/' '%')"
}

storeuser_start() {
    local user="${HALVESTA_STORE_USER:-hvstore}"
    local pass="${HALVESTA_STORE_PASS:-hv-store-pass}"
    local keypass="${HALVESTA_STORE_KEY_PASS:-hv-key-pass}"
    local dir="$HALVESTA_RUN_DIR/store-user"
    mkdir -p -m 700 "$storeuser_registry"
    echo "$user" >"$(storeuser_entry)"
    if ! getent passwd "$user" >/dev/null; then
        useradd --system --no-create-home --home-dir / --shell /usr/sbin/nologin \
            --comment "$storeuser_comment" "$user"
    fi
    # vsftpd changes into the home directory before its local_root.
    if [ "$(getent passwd "$user" | cut -d: -f6)" != / ]; then
        usermod --home / "$user"
    fi
    # SHA-512 crypt at its fewest rounds: the suite logs in thousands of times, and the
    # system's default hash (yescrypt) costs each FTP and SFTP password login a good part of
    # a second on a busy machine. The password guards nothing but loopback test servers.
    echo "$user:$pass" | chpasswd --crypt-method SHA512 --sha-rounds 1000
    # vsftpd's own PAM service: password check and account only (no shell check, no ftpusers).
    cat >/etc/pam.d/halvesta-ftp <<'PAM'
auth     required pam_unix.so nodelay
account  required pam_unix.so
PAM
    mkdir -p "$dir"
    chmod 755 "$dir"
    if [ ! -f "$dir/client_ed25519" ]; then
        ssh-keygen -q -t ed25519 -N '' -C halvesta-test -f "$dir/client_ed25519"
    fi
    if [ ! -f "$dir/client_ed25519_pass" ]; then
        ssh-keygen -q -t ed25519 -N "$keypass" -C halvesta-test-pass -f "$dir/client_ed25519_pass"
    fi
    cat "$dir/client_ed25519.pub" "$dir/client_ed25519_pass.pub" >"$dir/authorized_keys"
    chmod 644 "$dir/authorized_keys"
    mkdir -p "$HALVESTA_RUN_DIR/store"
    chown "$user:" "$HALVESTA_RUN_DIR/store"
    chmod 755 "$HALVESTA_RUN_DIR/store"
}

storeuser_stop() {
    local user="${HALVESTA_STORE_USER:-hvstore}"
    rm -f "$(storeuser_entry)"
    if [ -n "$(ls -A "$storeuser_registry" 2>/dev/null)" ]; then
        return 0
    fi
    rmdir "$storeuser_registry" 2>/dev/null || true
    if [ "$(getent passwd "$user" | cut -d: -f5)" = "$storeuser_comment" ]; then
        userdel "$user"
        rm -f /etc/pam.d/halvesta-ftp
    fi
}
