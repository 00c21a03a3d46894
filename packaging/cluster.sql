-- The cluster's tables in PostgreSQL, as the daemon reads and writes them; it never creates
-- or alters a table itself. Load once into the cluster's database, e.g.
--     psql -h <host> -U <user> -d <dbname> -f /usr/share/halvesta/cluster.sql
-- then add one zorv_cloud_quillo_cfg row per server (the README shows one). Every column but
-- the keys may be NULL; a NULL column takes its default. The test suite loads this same file
-- into every fresh test database.

CREATE TABLE zorv_cloud_quillo_cfg (
    server_name             text PRIMARY KEY,
    cdr_storage_cfg_uuid    text,
    pcap_storage_cfg_uuid   text,
    keep_cdr                integer,
    keep_cdr_archives       integer,
    keep_cdr_remote         integer,
    keep_pcap               integer,
    keep_pcap_archives      integer,
    keep_pcap_remote        integer,
    hourly_cdr_backup       boolean,
    server_ip               text,
    server_port             integer,
    server_use_ssl          boolean,
    server_ip_whitelist     text,
    server_ip_blacklist     text,
    server_con_limit        integer,
    server_per_ip_con_limit integer,
    server_con_timeout      integer,
    log_level               integer,
    log_dir_path            text,
    disable_logfile         boolean,
    enable_postgresql_log   boolean,
    tmp_dir_path            text,
    disable_tempdir         boolean,
    startup_delay           integer,
    run_on_start            boolean
);

CREATE TABLE zorv_cloud_status (
    server_name    text NOT NULL,
    instance       text NOT NULL,
    operation      text,
    is_online      boolean,
    upd_time       timestamptz,
    server_ip      text,
    server_port    integer,
    server_use_ssl boolean,
    switch_list    text,
    UNIQUE (server_name, instance)
);

CREATE TABLE zorv_cloud_log (
    id       bigserial PRIMARY KEY,
    time     timestamptz,
    instance text,
    level    text,
    msg      text
);

CREATE TABLE switch_profile (
    switch_name text PRIMARY KEY
);

CREATE TABLE zorv_cloud_storages (
    uuid text PRIMARY KEY,
    type text
);

CREATE TABLE zorv_cloud_ftp_cfg (
    uuid               text PRIMARY KEY,
    ip                 text,
    port               integer,
    username           text,
    password           text,
    workdir            text,
    use_relative_paths boolean,
    netrc_path         text,
    debug              integer
);

-- known_hosts_path: the file the server's host key must be listed in; NULL or empty for
-- ~/.ssh/known_hosts of the user the daemon runs as (/root/.ssh/known_hosts for the service).
-- A table made before this column existed gets it with
--     ALTER TABLE zorv_cloud_sftp_cfg ADD COLUMN known_hosts_path text;
-- until then the driver takes that default.
CREATE TABLE zorv_cloud_sftp_cfg (
    uuid             text PRIMARY KEY,
    ip               text,
    port             integer,
    username         text,
    password         text,
    workdir          text,
    pubkey_path      text,
    privkey_path     text,
    passphrase       text,
    known_hosts_path text,
    debug            integer
);

CREATE TABLE zorv_cloud_gcloud_cfg (
    uuid          text PRIMARY KEY,
    type          text,
    bucket        text,
    workdir       text,
    key_file_path text,
    json_key      text,
    email         text,
    secret        text,
    token         text,
    debug         integer
);
