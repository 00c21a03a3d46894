# Throwaway PostgreSQL 15 cluster on 127.0.0.1 for the tests (sourced by scripts/services).
#
# Loopback TCP only, password (SCRAM) authentication; the superuser is reachable only through
# the cluster's own Unix socket directory, by the postgres system user. The test user owns the
# database HALVESTA_PG_DATABASE and may create further databases: the test harness
# (tests/support/pg_harness.*) makes a fresh one per test. Environment, shared with the harness:
#   HALVESTA_PG_PORT      TCP port (default 25432)
#   HALVESTA_PG_USER      test user (default halvesta)
#   HALVESTA_PG_PASSWORD  its password (default holds a blank, a quote and a backslash on
#                         purpose, so every connection string is exercised with them)
#   HALVESTA_PG_DATABASE  the test user's own database (default halvesta)

pg_bin=/usr/lib/postgresql/15/bin

postgres_env() {
    pg_port="${HALVESTA_PG_PORT:-25432}"
    pg_user="${HALVESTA_PG_USER:-halvesta}"
    local default_password='s3cret pa'\''ss\word'
    pg_password="${HALVESTA_PG_PASSWORD:-$default_password}"
    pg_database="${HALVESTA_PG_DATABASE:-halvesta}"
    pg_dir="$HALVESTA_RUN_DIR/postgres-$pg_port"
}

postgres_as() {
    runuser -u postgres -- "$@"
}

postgres_start() {
    postgres_env
    if [ ! -x "$pg_bin/initdb" ]; then
        echo "postgres: $pg_bin/initdb not found (is postgresql-15 installed? see scripts/install-deps)" >&2
        return 1
    fi
    if ! port_free "$pg_port"; then
        echo "postgres: port $pg_port on 127.0.0.1 is already in use; set HALVESTA_PG_PORT to a free port" >&2
        return 1
    fi
    rm -rf "$pg_dir"
    mkdir -p "$pg_dir"
    chmod 755 "$HALVESTA_RUN_DIR"
    chown postgres:postgres "$pg_dir"
    chmod 700 "$pg_dir"

    if ! postgres_as test -w "$pg_dir"; then
        echo "postgres: the postgres user cannot reach $pg_dir; point HALVESTA_RUN_DIR somewhere it can" >&2
        return 1
    fi
    # The superuser gets no password: it is reachable only through the Unix socket (peer).
    postgres_as "$pg_bin/initdb" -D "$pg_dir/data" -U postgres --auth-local=peer \
        --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$pg_dir/initdb.log" 2>&1 || {
        echo "postgres: initdb failed, see $pg_dir/initdb.log" >&2
        return 1
    }
    cat >"$pg_dir/data/pg_hba.conf" <<'EOF'
local all postgres peer
host  all all 127.0.0.1/32 scram-sha-256
EOF
    chown postgres:postgres "$pg_dir/data/pg_hba.conf"

    postgres_as "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w -t 60 start \
        -o "-c listen_addresses=127.0.0.1 -c port=$pg_port -c unix_socket_directories=$pg_dir -c password_encryption=scram-sha-256 -c max_connections=200 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" >/dev/null || {
        echo "postgres: server did not start, see $pg_dir/server.log" >&2
        return 1
    }

    # Values go in as psql variables (:'name' quotes a literal, :"name" an identifier).
    postgres_as "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$pg_dir" -p "$pg_port" -U postgres -d postgres \
        -v user="$pg_user" -v password="$pg_password" -v database="$pg_database" <<'EOF' || {
CREATE ROLE :"user" LOGIN CREATEDB PASSWORD :'password';
CREATE DATABASE :"database" OWNER :"user";
EOF
        echo "postgres: creating the test user and database failed" >&2
        return 1
    }
    echo "postgres: running on 127.0.0.1:$pg_port (data in $pg_dir)"
}

postgres_stop() {
    postgres_env
    if [ -f "$pg_dir/data/postmaster.pid" ]; then
        postgres_as "$pg_bin/pg_ctl" -D "$pg_dir/data" -m immediate -w -t 60 stop >/dev/null || return 1
    fi
    rm -rf "$pg_dir"
}
