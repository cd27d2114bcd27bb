# bash completion for quillbox; uses bash-completion's helpers (_init_completion, _filedir).
_quillbox() {
    local cur prev words cword split
    # Neither ":" nor "=" splits a word here, so a server URL with a port stays one word and
    # --option=value is split into prev and cur.
    _init_completion -s -n : || return

    # The subcommand is the first word that is neither an option nor the value of --server.
    local subcommand= subcommand_index=0 index
    for ((index = 1; index < cword; index++)); do
        case ${words[index]} in
            --server) ((index++)) ;;
            -*) ;;
            *)
                subcommand=${words[index]}
                subcommand_index=$index
                break
                ;;
        esac
    done

    # The value of an option: offer its fixed set, file names, or nothing for free text.
    local values=
    case $subcommand/$prev in
        create/-f | create/--file | view/-o | view/--output)
            _filedir
            return
            ;;
        create/-t | create/--content-type) values='markdown plaintext' ;;
        create/-e | create/--expires) values='0 1 3 7 30' ;;
        create/-m | create/--max-views) values='0 1 3 5' ;;
        create/-o | create/--output) values='text json' ;;
        */--server | create/-p | create/--password | view/-p | view/--password | \
            report/-r | report/--reason | report/-d | report/--description | report/-e | report/--email | \
            report/-p | report/--password | delete/-t | delete/--token | contact/-n | contact/--name | \
            contact/-e | contact/--email | contact/-s | contact/--subject | contact/-m | contact/--message)
            return
            ;;
    esac
    if [[ -z $values ]]; then
        # --option=value of an option without a fixed set
        [[ $split == true ]] && return
        case $subcommand in
            '')
                values='create view report delete contact help'
                [[ $cur == -* ]] && values='--server --help --version -h -V'
                ;;
            create) values='--file --content-type --expires --max-views --password --output --server --help' ;;
            view) values='--password --output --server --help' ;;
            report) values='--reason --description --email --password --server --help' ;;
            delete) values='--token --server --help' ;;
            contact) values='--name --email --subject --message --server --help' ;;
            help) ((cword == subcommand_index + 1)) && values='create view report delete contact help' ;;
        esac
    fi
    [[ -n $values ]] || return
    mapfile -t COMPREPLY < <(compgen -W "$values" -- "$cur")
    __ltrim_colon_completions "$cur"
}
complete -F _quillbox quillbox
