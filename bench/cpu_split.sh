# Sourced by the serving comparisons: splits the CPUs this script may use
# into up to 4 for the server (server_cpus, server_n) and 2 others for the
# load generator (client_cpus). Needs taskset; exits when fewer than 3 CPUs.
allowed=()
while IFS= read -r c; do allowed+=("$c"); done < <(
  taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ if (NF == 2) { for (i = $1; i <= $2; i++) print i } else print $1 }')
if [ "${#allowed[@]}" -lt 3 ]; then
  echo "needs at least 3 CPUs to pin server and load generator apart" >&2
  exit 1
fi
server_n=$(( ${#allowed[@]} - 2 ))
[ "$server_n" -le 4 ] || server_n=4
server_cpus="$(IFS=,; echo "${allowed[*]:0:$server_n}")"
client_cpus="$(IFS=,; echo "${allowed[*]:$server_n:2}")"
