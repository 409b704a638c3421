# Sourced by the benchmark scripts. await_line FILE PATTERN PID TRIES: waits, a tenth of a second
# a try, until a line of FILE matches PATTERN, PID has ended or TRIES tries have passed; the
# caller then looks at FILE itself.
await_line() {
  for _ in $(seq "$4"); do
    grep -q "$2" "$1" && return 0
    kill -0 "$3" 2>/dev/null || return 0
    sleep 0.1
  done
}
