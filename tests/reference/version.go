package main

import (
	"fmt"
	"runtime"
)

func init() {
	register("version", func(args []string) error {
		fmt.Println(runtime.Version())
		return nil
	})
}
