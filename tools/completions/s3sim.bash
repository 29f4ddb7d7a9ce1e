# SPDX-License-Identifier: BSD-2-Clause
# bash completion for s3sim: commands, options, the values of --image and --color, scenario files (*.json)
# and table files.
_s3sim() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  # "--color=al": bash splits the word at '=', so the option is the word before the '='.
  if [[ $cur == = ]]; then
    prev=${COMP_WORDS[COMP_CWORD-1]}
    cur=
  elif [[ $prev == = ]]; then
    prev=${COMP_WORDS[COMP_CWORD-2]}
  fi
  local command= i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      run | decode | import | help)
        command=${COMP_WORDS[i]}
        break
        ;;
    esac
  done
  COMPREPLY=()
  case $command in
    "")
      COMPREPLY=($(compgen -W "run decode import help --help --version" -- "$cur"))
      ;;
    help)
      COMPREPLY=($(compgen -W "run decode import" -- "$cur"))
      ;;
    run)
      case $prev in
        --image)
          compopt -o filenames 2>/dev/null
          COMPREPLY=($(compgen -W "efi host" -- "$cur") $(compgen -f -- "$cur"))
          return
          ;;
        --color)
          COMPREPLY=($(compgen -W "auto always never" -- "$cur"))
          return
          ;;
        --jobs)
          return
          ;;
        --table-out | --report | --html | --junit)
          compopt -o filenames 2>/dev/null
          COMPREPLY=($(compgen -f -- "$cur"))
          return
          ;;
      esac
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-q --quiet -v --verbose --image --table-out --report --html --junit --strict --jobs
                                 --color --help" -- "$cur"))
      else
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -X '!*.json' -- "$cur") $(compgen -d -- "$cur"))
      fi
      ;;
    decode)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--json --help" -- "$cur"))
      else
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      ;;
    import)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-o --output --help" -- "$cur"))
      else
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      ;;
  esac
}
complete -F _s3sim s3sim
