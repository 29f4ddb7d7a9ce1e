# SPDX-License-Identifier: BSD-2-Clause
# fish completion for s3sim: commands, options, the values of --image and --color, scenario files (*.json)
# and table files.
complete -c s3sim -f
complete -c s3sim -n __fish_use_subcommand -a run -d 'play scenarios on the host platform, print the trace'
complete -c s3sim -n __fish_use_subcommand -a decode -d 'print a boot-script table record by record'
complete -c s3sim -n __fish_use_subcommand -a import -d 'write a scenario from a machine\'s PCI configuration'
complete -c s3sim -n __fish_use_subcommand -a help -d 'print the usage of s3sim or of a command'
complete -c s3sim -n __fish_use_subcommand -l help -d 'print the usage and the exit codes'
complete -c s3sim -n __fish_use_subcommand -l version -d 'print the version and the usage'
complete -c s3sim -n '__fish_seen_subcommand_from help' -a 'run decode import'

complete -c s3sim -n '__fish_seen_subcommand_from run' -k -a '(__fish_complete_suffix .json)'
complete -c s3sim -n '__fish_seen_subcommand_from run' -s q -l quiet -d 'print only the steps that failed and the result'
complete -c s3sim -n '__fish_seen_subcommand_from run' -s v -l verbose -d 'print every record, LockBox change and counter'
complete -c s3sim -n '__fish_seen_subcommand_from run' -l image -r -a 'efi host (__fish_complete_path)' -d 'the driver to load'
complete -c s3sim -n '__fish_seen_subcommand_from run' -l table-out -r -F -d 'write the boot-script table'
complete -c s3sim -n '__fish_seen_subcommand_from run' -l report -r -F -d 'write the facts of the trace as JSON'
complete -c s3sim -n '__fish_seen_subcommand_from run' -l html -r -F -d 'write the run as one HTML page'
complete -c s3sim -n '__fish_seen_subcommand_from run' -l junit -r -F -d 'write a JUnit XML report'
complete -c s3sim -n '__fish_seen_subcommand_from run' -l strict -d 'every warning fails the run'
complete -c s3sim -n '__fish_seen_subcommand_from run' -l jobs -x -d 'scenarios played at once'
complete -c s3sim -n '__fish_seen_subcommand_from run' -l color -x -a 'auto always never' -d 'when to colour the trace'
complete -c s3sim -n '__fish_seen_subcommand_from run' -l help -d 'print the options of run'

complete -c s3sim -n '__fish_seen_subcommand_from decode' -F
complete -c s3sim -n '__fish_seen_subcommand_from decode' -l json -d 'print JSON instead of text'
complete -c s3sim -n '__fish_seen_subcommand_from decode' -l help -d 'print the options of decode'

complete -c s3sim -n '__fish_seen_subcommand_from import' -F
complete -c s3sim -n '__fish_seen_subcommand_from import' -s o -l output -r -F -d 'write the scenario to a file'
complete -c s3sim -n '__fish_seen_subcommand_from import' -l help -d 'print the options of import'
