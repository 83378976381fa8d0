# Sourced by the scripts that run long and end what they started: how they meet the signals that
# stop a run from outside. Ctrl-C (INT), a hang-up of the terminal or of an ssh session (HUP) and
# a TERM each stop the script whenever they come, with the status a shell gives for that signal
# (130 for Ctrl-C, 129 for a hang-up, 143 for TERM).

stop_signals=(INT HUP TERM)

# From now on a stop signal calls the command given, with the signal's status as its argument.
on_stop_signal() {
  local signal
  for signal in "${stop_signals[@]}"; do
    trap "$1 $((128 + $(kill -l "$signal")))" "$signal"
  done
}

# From now on no stop signal reaches this shell or what it starts: for a clean-up under way (a
# terminal that hangs up sends more than one) and for helpers that must outlive it.
ignore_stop_signals() {
  trap '' "${stop_signals[@]}"
}
