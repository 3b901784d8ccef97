# bash completion for ravelin(1): subcommands, options, and the names of the
# channels that exist now.
_ravelin_channels() {
  ravelin list --json 2>/dev/null | sed -n 's/^{"name":"\([^"\\]*\)".*/\1/p'
}

_ravelin() {
  local cur prev words cword
  _init_completion -n = || return
  local sub="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      view | send | run | dump | clear | list) sub=${words[i]}; break ;;
    esac
  done
  if [[ -z $sub ]]; then
    COMPREPLY=($(compgen -W 'view send run dump clear list --help --version' -- "$cur"))
    return
  fi
  if [[ $sub == run ]]; then
    for ((i = i + 1; i < cword; i++)); do
      if [[ ${words[i]} == -- ]]; then
        _command_offset $((i + 1))
        return
      fi
    done
  fi
  case $prev in
    -c | --channel) COMPREPLY=($(compgen -W "$(_ravelin_channels)" -- "$cur")); return ;;
    --time) COMPREPLY=($(compgen -W 'none clock elapsed delta' -- "$cur")); return ;;
    --color) COMPREPLY=($(compgen -W 'auto always never' -- "$cur")); return ;;
    -o | --format) COMPREPLY=($(compgen -W 'text json' -- "$cur")); return ;;
    --output | --syslog-socket) _filedir; return ;;
    -g | --grep | --exclude | --highlight | -n | --count | --duration | -t | --tag) return ;;
  esac
  if [[ $cur == --syslog=* ]]; then
    COMPREPLY=($(compgen -W 'kern user mail daemon auth syslog lpr news uucp cron authpriv ftp
      local0 local1 local2 local3 local4 local5 local6 local7' -- "${cur#--syslog=}"))
    return
  fi
  local opts
  case $sub in
    view) opts='-c --channel --raw --json -o --format --time -g --grep --exclude --highlight
      -i --ignore-case --color --output -n --count --duration --syslog --syslog= --syslog-socket' ;;
    send) opts='-c --channel --raw -t --tag' ;;
    run) opts='-c --channel -t --tag -q --quiet --' ;;
    dump) opts='-c --channel' ;;
    clear) opts='-c --channel --stale' ;;
    list) opts='-c --channel --json --stale' ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts --help" -- "$cur"))
  elif [[ $sub == view || $sub == dump || $sub == clear ]]; then
    COMPREPLY=($(compgen -W "$(_ravelin_channels)" -- "$cur"))
  fi
} && complete -F _ravelin ravelin
