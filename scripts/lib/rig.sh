# shellcheck shell=bash disable=SC2034
# The rig that scripts/demo runs the agent in:
# the private MariaDB with the database "jorv" dropped, kuvo-standin with a
# node account, its policy and pool, and jorvmnt mounted in a work
# directory, its passwords handed over through mountstrap. Sourced by a
# script that runs as root, has set ROOT, BUILD and RIG_NAME (the name its
# messages start with) and built kuvo-standin, jorvmnt and
# mountstrap-writer. In this order:
#
#   rig_work PREFIX     the work directory /tmp/jorv-PREFIX.XXXXXX ($WORK)
#                       with $SECRETS, $MNT and $LOGS; from then on
#                       rig_cleanup (the EXIT trap, or called by the
#                       script's own) stops everything and removes it, and
#                       unless RIG_OK=1 shows the last lines of each log
#   rig_db              MariaDB started or reused, sql (as root), the
#                       account of $OS_USER with $DB_PW, no database "jorv"
#   rig_standin NODE    the stand-in ($STANDIN_PID, control $C), NODE's
#                       account ($NODE, $NODE_PW) and a policy of domain NODE;
#                       it keeps its chunk files under $RIG_STANDIN_TMPDIR
#                       when set (removed by rig_cleanup), else under $TMPDIR
#   rig_start_agent [ARG...]  jorvmnt started in $WORK ($AGENT_PID), ARGs
#                       ("${RIG_AGENT_ARGS[@]}" the first time; none reads
#                       the configuration file it wrote); returns once the
#                       mount's root answers
#   rig_stop_agent      SIGTERM, then its status must be 0
#   rig_wait_uploaded   until nothing waits to be uploaded

STANDIN=$BUILD/platform/storage-server/kuvo-standin
JORVMNT=$BUILD/mount-agent/jorvmnt/jorvmnt
WRITER=$BUILD/platform/mountstrap/mountstrap-writer

fail() { echo "$RIG_NAME: FAILED: $*" >&2; exit 1; }

rig_work() {
  WORK=$(mktemp -d "/tmp/jorv-$1.XXXXXX")
  chmod 700 "$WORK"
  SECRETS=$WORK/secrets MNT=$WORK/mnt LOGS=$WORK/logs
  mkdir -p "$SECRETS/CAs" "$MNT" "$LOGS" "$WORK/cntr"
  STANDIN_PID="" AGENT_PID="" RIG_DB_STARTED=0 RIG_OK=0 RIG_RUNS=0
  export JORV_DB_DIR=${JORV_DB_DIR:-$BUILD/mariadb}
  trap rig_cleanup EXIT
  trap 'exit 130' INT TERM
}

rig_cleanup() {
  set +e
  if [ "$RIG_OK" -eq 0 ]; then
    for f in "$LOGS/ma.log" "$WORK"/agent*.err "$WORK/standin.err"; do
      [ -s "$f" ] && { echo "--- last lines of $(basename "$f")" >&2; tail -n 25 "$f" | cut -c1-300 >&2; }
    done
  fi
  if [ -n "$AGENT_PID" ] && kill -0 "$AGENT_PID" 2>/dev/null; then
    kill -TERM "$AGENT_PID"
    for _ in $(seq 1 600); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$AGENT_PID" 2>/dev/null
    wait "$AGENT_PID" 2>/dev/null
  fi
  mountpoint -q "$MNT" && fusermount3 -uz "$MNT"
  if [ -n "$STANDIN_PID" ]; then kill -TERM "$STANDIN_PID" 2>/dev/null; wait "$STANDIN_PID" 2>/dev/null; fi
  [ -n "${RIG_STANDIN_TMPDIR:-}" ] && rm -rf "$RIG_STANDIN_TMPDIR"
  [ "$RIG_DB_STARTED" -eq 1 ] && "$ROOT/scripts/mariadb" stop
  rm -rf "$WORK"
}

sql() { mariadb --no-defaults -S "$JORV_TEST_DB_SOCKET" -uroot -N -B "$@"; }

# The private MariaDB: reused when running, stopped at the end only when
# started here. The agent signs on as the operating-system user with the
# password scripts/mariadb gave that account when it gave one (the tests
# that run after sign on with it too), handed over only through mountstrap.
rig_db() {
  "$ROOT/scripts/mariadb" env >/dev/null 2>&1 || RIG_DB_STARTED=1
  local env
  env=$("$ROOT/scripts/mariadb" start) || fail "the private MariaDB did not start"
  eval "$env"
  OS_USER=$(id -un)
  [[ $OS_USER =~ ^[A-Za-z0-9_.-]{1,80}$ ]] || fail "user name $OS_USER is not usable as a database account"
  if [ "${JORV_TEST_DB_OS_USER:-}" = "$OS_USER" ] && [ -n "${JORV_TEST_DB_OS_PASSWORD:-}" ]; then
    DB_PW=$JORV_TEST_DB_OS_PASSWORD
  else
    DB_PW=$(openssl rand -hex 16)
  fi
  # A fresh start: the stand-in started next holds nothing of an earlier run.
  sql <<SQL
CREATE USER IF NOT EXISTS '$OS_USER'@'127.0.0.1' IDENTIFIED BY '$DB_PW';
ALTER USER '$OS_USER'@'127.0.0.1' IDENTIFIED BY '$DB_PW';
GRANT ALL PRIVILEGES ON *.* TO '$OS_USER'@'127.0.0.1';
DROP DATABASE IF EXISTS jorv;
SQL
}

# A body goes on standard input: the node password stays off command lines.
control() {
  if [ $# -gt 2 ]; then printf '%s' "$3" | curl -fsS -X "$1" "$C$2" --data-binary @-
  else curl -fsS -X "$1" "$C$2"; fi
}

# The stand-in storage server, its ports from its ready line.
rig_standin() {
  NODE=$1 NODE_PW=$(openssl rand -hex 16)
  TMPDIR=${RIG_STANDIN_TMPDIR:-${TMPDIR:-/tmp}} \
    "$STANDIN" --trust-out "$WORK/trust.pem" >"$WORK/standin.out" 2>"$WORK/standin.err" </dev/null &
  STANDIN_PID=$!
  local end=$((SECONDS + 30))
  # The whole ready line; the file may not be there yet.
  until [ -s "$WORK/standin.out" ] && [ "$(wc -l <"$WORK/standin.out")" -ge 1 ]; do
    kill -0 "$STANDIN_PID" 2>/dev/null || fail "kuvo-standin ended at start"
    [ $SECONDS -lt $end ] || fail "kuvo-standin did not say it was ready"
    sleep 0.05
  done
  local ports
  ports=$(python3 -c 'import json,sys; r = json.loads(sys.stdin.readline()); print(r["nodePort"], r["controlPort"])' \
    <"$WORK/standin.out")
  read -r NODE_PORT CONTROL_PORT <<<"$ports"
  C=http://127.0.0.1:$CONTROL_PORT
  control PUT "/accounts/node/$NODE" "{\"password\":\"$NODE_PW\"}" >/dev/null
  control PUT /policy "{\"domain\":\"$NODE\",\"domainType\":1,\"defaultClass\":\"STANDARD\",
    \"classes\":[{\"name\":\"STANDARD\",\"id\":2,\"copyGroup\":{\"id\":3,\"name\":\"STANDARD\",
    \"destination\":\"DEDUPPOOL\",\"containerStg\":true}}]}" >/dev/null
  control PUT /stgpools/1 '{"numFiles":0,"capacity":1048576,"occupancy":0,"free":1048576,"access":0,"compress":1}' >/dev/null
  cp "$WORK/trust.pem" "$SECRETS/CAs/kuvo-standin.pem"
  AGENT_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  RIG_AGENT_ARGS=("--agentport=$AGENT_PORT" "--localmount=$MNT" --kuvohost=127.0.0.1 "--kuvoport=$NODE_PORT"
    "--kuvouserid=$NODE" --targetPoolID=1 "--secrets=$SECRETS" --dbhost=127.0.0.1 "--dbport=$JORV_TEST_DB_PORT"
    "--cntrpoolpath=$WORK/cntr" --cachesize=268435456 --readAheadCacheSize=67108864 "--logdir=$LOGS")
}

# One start of the agent in $WORK, where it keeps .kuvo_jorv.json; the
# passwords reach it through the one-time mountstrap store. Its output goes
# to agentN.out and agentN.err, N counting the starts.
rig_start_agent() {
  printf '%s\n%s\n' "$NODE_PW" "$DB_PW" | "$WRITER" --secrets "$SECRETS" --node "$NODE"
  RIG_RUNS=$((RIG_RUNS + 1))
  (cd "$WORK" && exec "$JORVMNT" "$@" >"$WORK/agent$RIG_RUNS.out" 2>"$WORK/agent$RIG_RUNS.err" </dev/null) &
  AGENT_PID=$!
  local end=$((SECONDS + 120))
  while [ $SECONDS -lt $end ]; do
    kill -0 "$AGENT_PID" 2>/dev/null || { wait "$AGENT_PID" || true; AGENT_PID=""; fail "jorvmnt ended at start"; }
    [ "$(stat -c %i "$MNT" 2>/dev/null || true)" = 1 ] && return 0
    sleep 0.05
  done
  fail "the mount's root did not answer as inode 1"
}

rig_stop_agent() {
  kill -TERM "$AGENT_PID"
  local st=0
  wait "$AGENT_PID" || st=$?
  AGENT_PID=""
  [ $st -eq 0 ] || fail "jorvmnt ended with status $st after SIGTERM"
}

# Nothing left to upload: no megablock in the upload cache, no container
# waiting for the server (an uploaded one, state 2, keeps its row until its
# sweep 10 s later).
rig_wait_uploaded() {
  local end=$((SECONDS + 600))
  while [ $SECONDS -lt $end ]; do
    [ "$(sql -e 'SELECT (SELECT COUNT(*) FROM jorv.uploadcache) + (SELECT COUNT(*) FROM jorv.containers WHERE state<>2)')" = 0 ] \
      && return 0
    kill -0 "$AGENT_PID" 2>/dev/null || fail "jorvmnt ended while uploading"
    sleep 0.05
  done
  fail "uploads still queued after 10 minutes"
}
