package main

// Commands for the YAML platform layer: the answers of gopkg.in/yaml.v2 and sigs.k8s.io/yaml for
// a corpus of documents, a timing run over one big file, and the Unicode tables the key order
// needs.

import (
	"bufio"
	"fmt"
	"io/ioutil"
	"os"
	"sort"
	"strconv"
	"strings"
	"time"

	yaml "gopkg.in/yaml.v2"
	sigsyaml "sigs.k8s.io/yaml"
)

func init() {
	register("yaml-corpus", yamlCorpus)
	register("yaml-bench", yamlBench)
}

type corpusDoc struct {
	name string
	text string
}

// readCorpus reads "=== name" headed entries. The body lines of an entry are the document, each
// line ended by a newline; with "=== name !esc" the body is one escaped text instead (\n, \t,
// \r, \\, \xNN) with no newline added.
func readCorpus(path string) ([]corpusDoc, error) {
	data, err := ioutil.ReadFile(path)
	if err != nil {
		return nil, err
	}
	var docs []corpusDoc
	var cur *corpusDoc
	esc := false
	var body []string
	flush := func() error {
		if cur == nil {
			return nil
		}
		if esc {
			t, err := unescape(strings.Join(body, ""))
			if err != nil {
				return fmt.Errorf("%s: %v", cur.name, err)
			}
			cur.text = t
		} else if len(body) > 0 {
			cur.text = strings.Join(body, "\n") + "\n"
		}
		docs = append(docs, *cur)
		return nil
	}
	for _, line := range strings.Split(strings.TrimSuffix(string(data), "\n"), "\n") {
		if strings.HasPrefix(line, "=== ") {
			if err := flush(); err != nil {
				return nil, err
			}
			name := strings.TrimPrefix(line, "=== ")
			esc = strings.HasSuffix(name, " !esc")
			name = strings.TrimSuffix(name, " !esc")
			cur = &corpusDoc{name: name}
			body = nil
			continue
		}
		body = append(body, line)
	}
	if err := flush(); err != nil {
		return nil, err
	}
	return docs, nil
}

func unescape(s string) (string, error) {
	var b strings.Builder
	for i := 0; i < len(s); i++ {
		c := s[i]
		if c != '\\' {
			b.WriteByte(c)
			continue
		}
		i++
		if i >= len(s) {
			return "", fmt.Errorf("dangling backslash")
		}
		switch s[i] {
		case 'n':
			b.WriteByte('\n')
		case 't':
			b.WriteByte('\t')
		case 'r':
			b.WriteByte('\r')
		case '\\':
			b.WriteByte('\\')
		case 'x':
			if i+2 >= len(s) {
				return "", fmt.Errorf("short \\x escape")
			}
			v, err := strconv.ParseUint(s[i+1:i+3], 16, 8)
			if err != nil {
				return "", err
			}
			b.WriteByte(byte(v))
			i += 2
		default:
			return "", fmt.Errorf("unknown escape \\%c", s[i])
		}
	}
	return b.String(), nil
}

// dump prints a decoded value with its Go types on one line.
func dump(v interface{}) string {
	switch x := v.(type) {
	case nil:
		return "nil"
	case bool:
		return fmt.Sprintf("bool(%t)", x)
	case int:
		return fmt.Sprintf("int(%d)", x)
	case int64:
		return fmt.Sprintf("int64(%d)", x)
	case uint64:
		return fmt.Sprintf("uint64(%d)", x)
	case float64:
		return "float64(" + strconv.FormatFloat(x, 'g', -1, 64) + ")"
	case string:
		return "string(" + strconv.Quote(x) + ")"
	case []interface{}:
		parts := make([]string, len(x))
		for i, e := range x {
			parts[i] = dump(e)
		}
		return "[" + strings.Join(parts, ", ") + "]"
	case map[interface{}]interface{}:
		var parts []string
		for k, e := range x {
			parts = append(parts, dump(k)+": "+dump(e))
		}
		sort.Strings(parts)
		return "{" + strings.Join(parts, ", ") + "}"
	case map[string]interface{}:
		var parts []string
		for k, e := range x {
			parts = append(parts, dump(k)+": "+dump(e))
		}
		sort.Strings(parts)
		return "map{" + strings.Join(parts, ", ") + "}"
	}
	return fmt.Sprintf("%T(%v)", v, v)
}

// toStringMapRecursive turns a yaml.v2 map into string keys all the way down: keys by %v,
// scalars kept, lists converted element by element, anything else by %v.
func toStringMapRecursive(m map[interface{}]interface{}) map[string]interface{} {
	out := map[string]interface{}{}
	for k, v := range m {
		out[fmt.Sprintf("%v", k)] = toStringMapRecursiveValue(v)
	}
	return out
}

func toStringMapRecursiveValue(v interface{}) interface{} {
	switch x := v.(type) {
	case string, bool, int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64:
		return x
	case map[interface{}]interface{}:
		return toStringMapRecursive(x)
	case []interface{}:
		out := make([]interface{}, len(x))
		for i, e := range x {
			out[i] = toStringMapRecursiveValue(e)
		}
		return out
	}
	return fmt.Sprintf("%v", v)
}

func result(v interface{}, err error) string {
	if err != nil {
		return "error " + strconv.Quote(err.Error())
	}
	return dump(v)
}

func textResult(b []byte, err error) string {
	if err != nil {
		return "error " + strconv.Quote(err.Error())
	}
	return strconv.Quote(string(b))
}

// yamlCorpus prints, for every document of a corpus file, what each decoder and encoder makes of
// it; see readCorpus for the file format.
func yamlCorpus(args []string) error {
	if len(args) != 1 {
		return fmt.Errorf("usage: yaml-corpus FILE")
	}
	docs, err := readCorpus(args[0])
	if err != nil {
		return err
	}
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	for _, d := range docs {
		in := []byte(d.text)
		fmt.Fprintf(w, "=== %s\n", d.name)

		var v2 interface{}
		v2err := yaml.Unmarshal(in, &v2)
		fmt.Fprintf(w, "v2: %s\n", result(v2, v2err))
		var strict interface{}
		fmt.Fprintf(w, "v2strict: %s\n", result(strict, yaml.UnmarshalStrict(in, &strict)))
		if v2err == nil {
			if m, ok := v2.(map[interface{}]interface{}); ok {
				fmt.Fprintf(w, "strmap: %s\n", dump(toStringMapRecursive(m)))
			}
			fmt.Fprintf(w, "v2yaml: %s\n", textResult(marshalV2(v2)))
		}

		var sigs interface{}
		sigsErr := sigsyaml.Unmarshal(in, &sigs)
		fmt.Fprintf(w, "sigs: %s\n", result(sigs, sigsErr))
		m := map[string]interface{}{}
		fmt.Fprintf(w, "sigsmap: %s\n", result(m, sigsyaml.Unmarshal(in, &m)))
		a := []interface{}{}
		fmt.Fprintf(w, "sigsslice: %s\n", result(a, sigsyaml.Unmarshal(in, &a)))
		if sigsErr == nil {
			fmt.Fprintf(w, "toyaml: %s\n", textResult(sigsyaml.Marshal(sigs)))
		}
		if v2err == nil {
			fmt.Fprintf(w, "toyamlv2: %s\n", textResult(sigsyaml.Marshal(v2)))
		}
	}
	return nil
}

// marshalV2 is yaml.v2's Marshal with its panics (unsupported types) turned into errors.
func marshalV2(v interface{}) (out []byte, err error) {
	defer func() {
		if r := recover(); r != nil {
			err = fmt.Errorf("%v", r)
		}
	}()
	return yaml.Marshal(v)
}

func peakRSSKiB() int {
	data, err := ioutil.ReadFile("/proc/self/status")
	if err != nil {
		return -1
	}
	for _, line := range strings.Split(string(data), "\n") {
		if strings.HasPrefix(line, "VmHWM:") {
			n, _ := strconv.Atoi(strings.TrimSpace(strings.TrimSuffix(strings.TrimPrefix(line, "VmHWM:"), "kB")))
			return n
		}
	}
	return -1
}

// yamlBench decodes one file with yaml.v2 ("v2") or sigs.k8s.io/yaml ("sigs") into interface{}
// and prints the time, the throughput and the peak resident memory of the process.
func yamlBench(args []string) error {
	if len(args) != 2 || (args[0] != "v2" && args[0] != "sigs") {
		return fmt.Errorf("usage: yaml-bench v2|sigs FILE")
	}
	data, err := ioutil.ReadFile(args[1])
	if err != nil {
		return err
	}
	var v interface{}
	start := time.Now()
	if args[0] == "v2" {
		err = yaml.Unmarshal(data, &v)
	} else {
		err = sigsyaml.Unmarshal(data, &v)
	}
	elapsed := time.Since(start).Seconds()
	if err != nil {
		return err
	}
	fmt.Printf("seconds=%.3f mb_per_s=%.1f peak_rss_kib=%d\n", elapsed,
		float64(len(data))/1e6/elapsed, peakRSSKiB())
	return nil
}
