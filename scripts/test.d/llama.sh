# Tests against the real llama-server: built once and cached by scripts/llama-server.sh (a few
# minutes when cold), then reused. Sourced by test.sh.
if has_label llama; then
  echo "== llama-server"
  prebuilt llama
  if llama_dir="$("$here/llama-server.sh")"; then
    phase llama-tests
    MURLA_LLAMA_SERVER="$llama_dir/llama-server" MURLA_GGUF_PY="$llama_dir/gguf-py" \
      LLAMA_ARG_THREADS="$(nproc)" run_group llama -L llama
  else
    echo "llama-server: could not be built" >&2
    failed=$((failed + 1))
    status=1
  fi
fi
