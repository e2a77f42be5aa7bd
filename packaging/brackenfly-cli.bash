# bash completion for brackenfly-cli
_brackenfly_cli() {
  local cur prev words cword
  _init_completion || return

  local commands="serve send text peers doctor help"
  local shared="--accept --port --home --connect --no-discovery --json --quiet --timeout --help"
  if ((cword == 1)); then
    COMPREPLY=($(compgen -W "$commands --version --help" -- "$cur"))
    return
  fi

  case $prev in
    --accept)
      COMPREPLY=($(compgen -W "all none" -- "$cur"))
      return
      ;;
    --home | --into)
      _filedir -d
      return
      ;;
    --port | --connect | --timeout | --to | --wait | --exit-after)
      return
      ;;
  esac

  local own=""
  case ${words[1]} in
    serve) own="--into --exit-after" ;;
    send | text) own="--to" ;;
    peers) own="--wait" ;;
    help)
      ((cword == 2)) && COMPREPLY=($(compgen -W "$commands" -- "$cur"))
      return
      ;;
    *) return ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$own $shared" -- "$cur"))
  elif [[ ${words[1]} == send ]]; then
    _filedir
  fi
} &&
  complete -F _brackenfly_cli brackenfly-cli
