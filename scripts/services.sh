# Private services for the tests: an X display and a sound server, each in a temporary folder,
# stopped again by stop_services. Source this file; functions export what clients need.

MURLA_SERVICE_DIR="${MURLA_SERVICE_DIR:-$(mktemp -d /tmp/murla-services.XXXXXX)}"
_murla_pids=()

start_xvfb() {
  local n
  for n in $(seq 90 140); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$MURLA_SERVICE_DIR/xvfb.log" 2>&1 &
    local pid=$!
    local i
    for i in $(seq 1 100); do
      if [[ -e /tmp/.X11-unix/X$n ]] && DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
        _murla_pids+=("$pid")
        export DISPLAY=":$n"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
  done
  echo "services: could not start Xvfb" >&2
  return 1
}

# Waits until `check` succeeds while the process `pid` lives; keeps the pid for stop_services.
_murla_wait_for() {
  local what="$1" pid="$2" check="$3" i
  for i in $(seq 1 100); do
    if eval "$check" >/dev/null 2>&1; then
      _murla_pids+=("$pid")
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill "$pid" 2>/dev/null || true
  echo "services: could not start $what" >&2
  return 1
}

_murla_root_child() { xwininfo -root -children 2>/dev/null | grep -q "\"$1\""; }

# A window manager on the display of start_xvfb: focus, stacking, frames and keep-above mean
# something only with one.
start_openbox() {
  openbox >"$MURLA_SERVICE_DIR/openbox.log" 2>&1 &
  _murla_wait_for openbox $! "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"
}

# A compositor, so transparent windows are transparent (without one they are black).
start_xcompmgr() {
  xcompmgr >"$MURLA_SERVICE_DIR/xcompmgr.log" 2>&1 &
  _murla_wait_for xcompmgr $! "_murla_root_child xcompmgr"
}

# A system tray (XEmbed) at the bottom right, where tray icons are shown.
start_trayer() {
  trayer --edge bottom --align right --widthtype request --height 32 --SetDockType true \
    >"$MURLA_SERVICE_DIR/trayer.log" 2>&1 &
  _murla_wait_for trayer $! "_murla_root_child trayer"
}

# Two null sinks: "speaker" (the default sink) and "micfeed", whose monitor, remapped, is the
# default source: a test plays into micfeed and records it as the microphone. Idle null sinks
# render in 2 s blocks, so each gets a low-latency loopback from a null source.
start_pulse() {
  local d="$MURLA_SERVICE_DIR/pulse"
  mkdir -p "$d/config" "$d/runtime" "$d/state" "$d/home"
  cat >"$d/client.conf" <<CONF
autospawn = no
cookie-file = $d/cookie
CONF
  cat >"$d/default.pa" <<CONF
load-module module-native-protocol-unix socket=$d/native auth-anonymous=1
load-module module-null-sink sink_name=speaker
load-module module-null-sink sink_name=micfeed
load-module module-null-source source_name=quiet
load-module module-loopback source=quiet sink=speaker latency_msec=20 source_dont_move=true sink_dont_move=true
load-module module-loopback source=quiet sink=micfeed latency_msec=20 source_dont_move=true sink_dont_move=true
load-module module-remap-source source_name=mic master=micfeed.monitor
set-default-sink speaker
set-default-source mic
CONF
  export PULSE_SERVER="unix:$d/native" PULSE_CLIENTCONFIG="$d/client.conf" PULSE_COOKIE="$d/cookie"
  HOME="$d/home" XDG_CONFIG_HOME="$d/config" XDG_RUNTIME_DIR="$d/runtime" PULSE_RUNTIME_PATH="$d/runtime" \
    PULSE_STATE_PATH="$d/state" pulseaudio -n -F "$d/default.pa" --daemonize=yes --exit-idle-time=-1 \
    --disallow-exit --use-pid-file=yes --log-target=file:"$d/pulse.log" >/dev/null 2>&1 || true
  local i
  for i in $(seq 1 100); do
    if pactl info >/dev/null 2>&1; then
      local s
      for s in speaker micfeed; do pactl suspend-sink "$s" 1 && pactl suspend-sink "$s" 0; done
      return 0
    fi
    sleep 0.05
  done
  echo "services: could not start PulseAudio" >&2
  return 1
}

stop_pulse() {
  [[ -n "${PULSE_SERVER:-}" ]] || return 0
  local pidfile="$MURLA_SERVICE_DIR/pulse/runtime/pid"
  if [[ -f "$pidfile" ]]; then
    local pid i
    pid="$(cat "$pidfile")"
    kill "$pid" 2>/dev/null || true
    # Its folder is removed next: wait until it has stopped writing there.
    for i in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.02
    done
  fi
  unset PULSE_SERVER
}

stop_services() {
  stop_pulse
  local p
  for p in "${_murla_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${_murla_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  _murla_pids=()
  rm -rf "$MURLA_SERVICE_DIR"
}
