// Command zarn-reference runs the Go libraries whose behaviour the C++ platform layers reproduce,
// and prints their answers so that they can be committed as golden files.
//
// Usage: zarn-reference COMMAND [ARGS...]
// Each command is registered by one file of this folder (yaml.go, semver.go, ...).
package main

import (
	"fmt"
	"os"
	"sort"
)

// commands maps a command name to its entry; files register theirs in init functions.
var commands = map[string]func(args []string) error{}

func register(name string, fn func(args []string) error) {
	if _, dup := commands[name]; dup {
		panic("duplicate command " + name)
	}
	commands[name] = fn
}

func main() {
	if len(os.Args) < 2 || commands[os.Args[1]] == nil {
		names := make([]string, 0, len(commands))
		for n := range commands {
			names = append(names, n)
		}
		sort.Strings(names)
		fmt.Fprintf(os.Stderr, "usage: zarn-reference COMMAND [ARGS...]\ncommands: %v\n", names)
		os.Exit(2)
	}
	if err := commands[os.Args[1]](os.Args[2:]); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
