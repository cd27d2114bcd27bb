# fish completion for quillbox
set -l subcommands create view report delete contact help

# True while the word being completed is the first after `help`: its subcommand name.
function __quillbox_completing_help_topic
    set -l words (commandline -opc)
    set -l index (contains -i -- help $words[2..-1])
    and test $index -eq (math (count $words) - 1)
end

complete -c quillbox -f
complete -c quillbox -l server -x -d 'Server URL'
complete -c quillbox -s h -l help -d 'Print help'
complete -c quillbox -n "not __fish_seen_subcommand_from $subcommands" -s V -l version -d 'Print version'

complete -c quillbox -n "not __fish_seen_subcommand_from $subcommands" -a create -d 'Create a new encrypted note'
complete -c quillbox -n "not __fish_seen_subcommand_from $subcommands" -a view -d 'View an encrypted note'
complete -c quillbox -n "not __fish_seen_subcommand_from $subcommands" -a report -d 'Report abuse'
complete -c quillbox -n "not __fish_seen_subcommand_from $subcommands" -a delete -d 'Delete a note using its deletion token'
complete -c quillbox -n "not __fish_seen_subcommand_from $subcommands" -a contact -d 'Send a contact form message'
complete -c quillbox -n "not __fish_seen_subcommand_from $subcommands" -a help -d 'Print the help of a subcommand'
complete -c quillbox -n __quillbox_completing_help_topic -a "$subcommands"

complete -c quillbox -n "__fish_seen_subcommand_from create" -s f -l file -r -F -d 'Read content from file'
complete -c quillbox -n "__fish_seen_subcommand_from create" -s t -l content-type -x -a 'markdown plaintext' -d 'Content type'
complete -c quillbox -n "__fish_seen_subcommand_from create" -s e -l expires -x -a '0 1 3 7 30' -d 'Expiry in days'
complete -c quillbox -n "__fish_seen_subcommand_from create" -s m -l max-views -x -a '0 1 3 5' -d 'Max view count'
complete -c quillbox -n "__fish_seen_subcommand_from create" -s p -l password -x -d 'Use a specific password'
complete -c quillbox -n "__fish_seen_subcommand_from create" -s o -l output -x -a 'text json' -d 'Output format'

complete -c quillbox -n "__fish_seen_subcommand_from view" -s p -l password -x -d 'Password to decrypt the note'
complete -c quillbox -n "__fish_seen_subcommand_from view" -s o -l output -r -F -d 'Output decrypted content to file'

complete -c quillbox -n "__fish_seen_subcommand_from report" -s r -l reason -x -d 'Reason for the report'
complete -c quillbox -n "__fish_seen_subcommand_from report" -s d -l description -x -d 'Detailed description'
complete -c quillbox -n "__fish_seen_subcommand_from report" -s e -l email -x -d 'Your email (optional)'
complete -c quillbox -n "__fish_seen_subcommand_from report" -s p -l password -x -d 'Password to decrypt the note'

complete -c quillbox -n "__fish_seen_subcommand_from delete" -s t -l token -x -d 'Deletion token'

complete -c quillbox -n "__fish_seen_subcommand_from contact" -s n -l name -x -d 'Your name'
complete -c quillbox -n "__fish_seen_subcommand_from contact" -s e -l email -x -d 'Your email'
complete -c quillbox -n "__fish_seen_subcommand_from contact" -s s -l subject -x -d 'Subject'
complete -c quillbox -n "__fish_seen_subcommand_from contact" -s m -l message -x -d 'Message'
