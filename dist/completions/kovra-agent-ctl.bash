# bash completion for kovra-agent-ctl(1)
#
# Commands, sub-commands and options; role, AWS role, target and server
# names come from the running agent (SSH_AUTH_SOCK) when it answers within
# two seconds, and nothing is offered when it does not.

# The names of one listing ("role", "aws-role", "target"), one a line, read
# from its -json form without a JSON tool: names holding a quote or a
# backslash are not offered.
_kovra_agent_ctl_names() {
  local json
  json=$(timeout 2 "${_kovra_agent_ctl_cmd:-kovra-agent-ctl}" "$1" list -json 2>/dev/null) || return 0
  case $1 in
    role) grep -o '"name":"[^"\\]*","selected"' <<<"$json" ;;
    aws-role) grep -o '"name":"[^"\\]*","description"' <<<"$json" ;;
    target) grep -o '"name":"[^"\\]*","user"' <<<"$json" ;;
  esac | sed -e 's/^"name":"//' -e 's/",".*$//'
}

_kovra_agent_ctl_servers() {
  timeout 2 "${_kovra_agent_ctl_cmd:-kovra-agent-ctl}" server list 2>/dev/null |
    sed -n -e 's/\x1b\[[0-9;]*m//g' -e 's/^[* ] *\(https:\/\/[^ ]*\)$/\1/p'
}

# Adds the lines of standard input that begin with $cur (the whole word
# being typed), quoted for the command line. bash replaces only the part of
# the word after its last ":", so the part before it is left out.
_kovra_agent_ctl_offer() {
  local name head=""
  [[ $COMP_WORDBREAKS == *:* && $cur == *:* ]] && head=${cur%"${cur##*:}"}
  while IFS= read -r name; do
    [[ -n $name && $name == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "${name#"$head"}")")
  done
}

_kovra_agent_ctl() {
  # Words as the user sees them: bash also splits at ":", which targets and
  # URLs hold, so the line is split again at blanks only.
  local line=${COMP_LINE:0:COMP_POINT} words
  read -ra words <<<"$line"
  [[ ${#words[@]} -eq 0 || $line == *[[:space:]] ]] && words+=("")
  local cword=$((${#words[@]} - 1))
  local cur=${words[cword]}
  local _kovra_agent_ctl_cmd=${words[0]}
  COMPREPLY=()

  # The command is the first word that is not an option.
  local i command="" at=0
  for ((i = 1; i < cword; i++)); do
    if [[ ${words[i]} != -* ]]; then
      command=${words[i]}
      at=$i
      break
    fi
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W '-c -h -s -v' -- "$cur"))
    else
      COMPREPLY=($(compgen -W 'status login logout target role aws-role server setenv ssh sftp scp ssh-config' -- "$cur"))
    fi
    return 0
  fi

  local sub="" n=$((cword - at))
  ((n > 1)) && sub=${words[at + 1]}
  case $command in
    target | role | aws-role)
      if ((n == 1)); then
        COMPREPLY=($(compgen -W 'list set unset -json' -- "$cur"))
      elif ((n == 2)) && [[ $sub == list ]]; then
        COMPREPLY=($(compgen -W '-json' -- "$cur"))
      elif ((n == 2)) && [[ $sub == set ]]; then
        _kovra_agent_ctl_offer < <(_kovra_agent_ctl_names "$command")
      fi
      ;;
    server)
      if ((n == 1)); then
        COMPREPLY=($(compgen -W 'list probe set remove' -- "$cur"))
      elif ((n == 2)) && [[ $sub == set || $sub == remove ]]; then
        _kovra_agent_ctl_offer < <(_kovra_agent_ctl_servers)
      fi
      ;;
    status)
      ((n == 1)) && COMPREPLY=($(compgen -W '-json' -- "$cur"))
      ;;
    login)
      ((n == 1)) && COMPREPLY=($(compgen -u -- "$cur"))
      ;;
    ssh | scp | sftp)
      # Targets for words that are no options; local files too for scp
      # and sftp.
      if [[ $cur != -* ]]; then
        _kovra_agent_ctl_offer < <(_kovra_agent_ctl_names target)
        if [[ $command != ssh ]]; then
          compopt -o filenames 2>/dev/null
          COMPREPLY+=($(compgen -f -- "$cur"))
        fi
      fi
      ;;
  esac
  return 0
}

complete -F _kovra_agent_ctl kovra-agent-ctl
