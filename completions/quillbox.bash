# bash completion for quillbox
_quillbox() {
    local cur prev word subcommand index
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}

    # The subcommand is the first word that is neither an option nor the value of --server.
    subcommand=
    for ((index = 1; index < COMP_CWORD; index++)); do
        word=${COMP_WORDS[index]}
        if [[ $word == --server ]]; then
            ((index++))
        elif [[ $word != -* ]]; then
            subcommand=$word
            break
        fi
    done

    case $prev in
        --server) return ;;
        -f | --file | -o | --output)
            if [[ $subcommand == view || $prev == -f || $prev == --file ]]; then
                compopt -o filenames 2>/dev/null
                mapfile -t COMPREPLY < <(compgen -f -- "$cur")
                return
            fi
            mapfile -t COMPREPLY < <(compgen -W 'text json' -- "$cur")
            return
            ;;
        -t | --content-type)
            [[ $subcommand == create ]] && mapfile -t COMPREPLY < <(compgen -W 'markdown plaintext' -- "$cur")
            return
            ;;
        -e | --expires)
            [[ $subcommand == create ]] && mapfile -t COMPREPLY < <(compgen -W '0 1 3 7 30' -- "$cur")
            return
            ;;
        -m | --max-views)
            [[ $subcommand == create ]] && mapfile -t COMPREPLY < <(compgen -W '0 1 3 5' -- "$cur")
            return
            ;;
        -p | --password | -r | --reason | -d | --description | -n | --name | -s | --subject | --message | --token)
            return
            ;;
    esac

    local options
    case $subcommand in
        '') options='--server --help --version -h -V'
            [[ $cur != -* ]] && options='create view report delete contact help'
            ;;
        create) options='--file --content-type --expires --max-views --password --output --server --help' ;;
        view) options='--password --output --server --help' ;;
        report) options='--reason --description --email --password --server --help' ;;
        delete) options='--token --server --help' ;;
        contact) options='--name --email --subject --message --server --help' ;;
        help) options='create view report delete contact help' ;;
        *) return ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
}
complete -F _quillbox quillbox
