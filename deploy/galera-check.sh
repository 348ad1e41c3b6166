#!/usr/bin/env bash
# HAProxy's health check of one Galera node, as a tiny HTTP service on standard input and
# output (run it per connection: socat TCP-LISTEN:9200,fork EXEC:..., or a systemd socket with
# Accept=yes: deploy/galera-check.socket). It answers 200 only while the node is "Synced",
# ready and in the primary component; 503 otherwise, also when the server does not answer
# within two seconds. A handshake alone proves nothing: a joining, donating or partitioned node
# accepts connections and then refuses or stalls queries.
#
#   galera-check.sh DEFAULTS_FILE   a client options file: socket (or host and port), user and
#                                   password of an account with no privileges (USAGE)
set -uo pipefail

defaults=${1:?usage: galera-check.sh DEFAULTS_FILE}

# Read the request head first: closing with unread bytes makes the kernel reset the connection.
while IFS= read -r -t 2 line; do
  line=${line%$'\r'}
  [ -z "$line" ] && break
done

status=$(timeout 2 mariadb --defaults-file="$defaults" --connect-timeout=2 -N -B -e \
  "SHOW GLOBAL STATUS WHERE Variable_name IN
     ('wsrep_local_state_comment', 'wsrep_ready', 'wsrep_cluster_status')" 2>/dev/null |
  sort | tr '\t\n' '= ')
case "$status" in
  *"wsrep_cluster_status=Primary "*"wsrep_local_state_comment=Synced "*"wsrep_ready=ON "*)
    code="200 OK" body="Synced" ;;
  *) code="503 Service Unavailable" body="not synced: ${status:-no answer}" ;;
esac
printf 'HTTP/1.1 %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s\n' \
  "$code" $((${#body} + 1)) "$body"
