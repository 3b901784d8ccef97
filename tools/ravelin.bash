# bash completion for ravelin(1): subcommands, options, and the names of the
# channels that exist now.
_ravelin_channels() {
  ravelin list --json 2>/dev/null | sed -n 's/^{"name":"\([^"\\]*\)".*/\1/p'
}

_ravelin() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion -n = || return
  else  # without the bash-completion package
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
  fi
  local sub="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      view | ui | send | run | capture | dump | clear | list) sub=${words[i]}; break ;;
    esac
  done
  if [[ -z $sub ]]; then
    COMPREPLY=($(compgen -W 'view ui send run capture dump clear list --help --version' -- "$cur"))
    return
  fi
  if [[ $sub == run ]]; then
    for ((i = i + 1; i < cword; i++)); do
      if [[ ${words[i]} == -- ]]; then
        if declare -F _command_offset >/dev/null; then
          _command_offset $((i + 1))
        elif ((i + 1 == cword)); then
          COMPREPLY=($(compgen -c -- "$cur"))
        else
          COMPREPLY=($(compgen -f -- "$cur"))
        fi
        return
      fi
    done
  fi
  case $prev in
    -c | --channel) COMPREPLY=($(compgen -W "$(_ravelin_channels)" -- "$cur")); return ;;
    --time) COMPREPLY=($(compgen -W 'none received clock elapsed delta writer' -- "$cur")); return ;;
    --color) COMPREPLY=($(compgen -W 'auto always never' -- "$cur")); return ;;
    --syslog-max-priority | --journal-max-priority | -p | --priority)
      COMPREPLY=($(compgen -W 'emerg alert crit err warning notice info debug' -- "$cur")); return ;;
    -o | --format) COMPREPLY=($(compgen -W 'text json' -- "$cur")); return ;;
    --output | --syslog-socket | --store)
      if declare -F _filedir >/dev/null; then _filedir; else COMPREPLY=($(compgen -f -- "$cur")); fi
      return ;;
    -g | --grep | --exclude | --highlight | -n | --lines | --count | --duration | --since | --until | --pid |\
      --comm | -t | --tag | --scrollback | --max-size |\
      --max-age) return ;;
  esac
  # "--syslog=FAC" as one word (bash-completion joins it) or as three.
  local facility=""
  if [[ $cur == --syslog=* ]]; then
    facility=${cur#--syslog=}
  elif [[ $prev == = && ${words[cword - 2]} == --syslog ]]; then
    facility=$cur
  elif [[ $cur == = && $prev == --syslog ]]; then
    cur=""
  else
    facility=none
  fi
  if [[ $facility != none ]]; then
    COMPREPLY=($(compgen -W 'kern user mail daemon auth syslog lpr news uucp cron authpriv ftp
      local0 local1 local2 local3 local4 local5 local6 local7' -- "$facility"))
    return
  fi
  local opts
  case $sub in
    view) opts='-c --channel --raw --json -o --format --time -g --grep --exclude --highlight
      -i --ignore-case --color --output -n --lines --count --duration --since --until --no-follow
      -p --priority --pid --comm --store --syslog --syslog= --syslog-socket --syslog-max-priority
      --journal --journal-max-priority' ;;
    ui) opts='-c --channel --scrollback' ;;
    send) opts='-c --channel --raw -t --tag' ;;
    run) opts='-c --channel -t --tag -q --quiet --' ;;
    capture) opts='-c --channel --all --store --max-size --max-age --journal --journal-max-priority' ;;
    dump) opts='-c --channel' ;;
    clear) opts='-c --channel --stale' ;;
    list) opts='-c --channel --json --stale' ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts --help" -- "$cur"))
  elif [[ $sub == view || $sub == ui || $sub == capture || $sub == dump || $sub == clear ]]; then
    COMPREPLY=($(compgen -W "$(_ravelin_channels)" -- "$cur"))
  fi
} && complete -F _ravelin ravelin
