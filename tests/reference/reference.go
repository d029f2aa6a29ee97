package main

// Docker image references: parsing, normalisation and the familiar form, as the
// github.com/docker/distribution/reference package answers them.

import (
	_ "crypto/sha256" // makes sha256 an available digest algorithm, as in any real client
	_ "crypto/sha512" // sha384 and sha512
	"encoding/hex"
	"encoding/json"
	"os"
	"strings"
	"unicode/utf8"

	"github.com/docker/distribution/reference"
)

// referenceInputs are the texts the golden file covers: valid and invalid names, domains, ports,
// tags, digests, lengths and case rules.
func referenceInputs() []string {
	hex64 := strings.Repeat("0123456789abcdef", 4)
	hex96 := strings.Repeat("0123456789abcdef", 6)
	hex128 := strings.Repeat("0123456789abcdef", 8)
	in := []string{
		// familiar names and the default domain
		"nginx", "library/nginx", "docker.io/nginx", "docker.io/library/nginx",
		"index.docker.io/nginx:1", "index.docker.io/foo/bar", "index.docker.io/library/nginx",
		"foo/bar", "foo/bar/baz", "library/foo/bar", "docker.io/library/foo/bar",
		"registry/foo", "busybox:1.31", "nginx:latest", "ubuntu:22.04",
		// localhost, host:port and IP domains
		"localhost/foo", "localhost", "localhost:5000", "localhost:5000/foo:1",
		"localhost:5000/foo/bar:v2", "127.0.0.1:5000/team/app:v1", "127.0.0.1/app",
		"192.168.1.10:443/a/b/c", "example.com/app", "registry.example.com:8443/ns/app:tag",
		"Foo.com/x", "REGISTRY.EXAMPLE.COM/foo", "my-registry.io/app", "-bad.io/app",
		"bad-.io/app", "a.b-c.d:1/x", "example.com:/app", "example.com:port/app",
		"[::1]:5000/foo", "foo_bar.com:8080/x", "docker.io:5000/nginx", "docker.io/",
		"index.docker.io", "sub.docker.io/nginx",
		// component separators
		"a__b", "a_b", "a___b", "a-----b", "a.b", "a..b", "a.-b", "a-", "-a", "_a", "a_",
		"a.b_c-d__e/f", "a//b", "a/b/", "/a", "a/b//c", "foo/-bar",
		// tags
		"nginx:Tag_OK.1-x", "nginx:", ":tag", "nginx:-bad", "nginx:.bad", "nginx:_ok",
		"foo:bar:baz", "nginx:" + strings.Repeat("t", 128), "nginx:" + strings.Repeat("t", 129),
		"nginx:a/b", "nginx:1.0@", "localhost:5000:tag",
		// digests
		"nginx@sha256:" + hex64, "nginx:1@sha256:" + hex64, "docker.io/library/nginx@sha256:" + hex64,
		"nginx@sha256:" + hex64[:63], "nginx@sha256:" + strings.ToUpper(hex64),
		"nginx@sha256:" + hex64 + "0", "nginx@sha384:" + hex96, "nginx@sha512:" + hex128,
		"nginx@sha512:" + hex64, "nginx@md5:" + hex64[:32], "nginx@md5:" + hex64[:31],
		"nginx@Sha256:" + hex64, "nginx@sha256+b64:" + hex64, "nginx@sha256:xyz" + hex64[3:],
		"nginx@" + hex64, "@sha256:" + hex64, "localhost:5000/foo@sha256:" + hex64,
		"nginx@sha256:" + hex64 + "@sha256:" + hex64, "nginx@tar.sum:" + hex64,
		// identifiers
		hex64, hex64[:63], hex64 + "a", strings.ToUpper(hex64),
		// upper case
		"Nginx", "quay.io/Org/app", "nginx:Latest", "NGINX:latest", "localhost:5000/Foo",
		"library/Nginx", "foo/Bar@sha256:" + hex64, "a:B/c",
		// lengths (the normalised name counts)
		strings.Repeat("a", 237), strings.Repeat("a", 238), "x/" + strings.Repeat("a", 243),
		"x/" + strings.Repeat("a", 244), "example.com/" + strings.Repeat("a", 243),
		"example.com/" + strings.Repeat("a", 244), strings.Repeat("b", 300),
		strings.Repeat("a", 238) + ":tag",
		// other characters
		"", " ", "nginx ", " nginx", "ng inx", "nginx\n", "nginx\t:1", "ñginx", "Ñginx",
		"nginx:ñ", "nginx\xff", "caf\xc3\xa9/app", "\u212aelvin", "nginx:\u212a",
		"\u212aexample.com/app", "\u0130stanbul/app", "example.com/app:\u0130",
		"nginx!", "foo+bar", "foo$bar:1", "a/b:c@d",
	}
	return in
}

type referenceRow struct {
	Input       string `json:"input"`
	InputHex    string `json:"inputHex,omitempty"` // the exact bytes when the input is not UTF-8
	Error       string `json:"error,omitempty"`
	String      string `json:"string,omitempty"`
	Familiar    string `json:"familiar,omitempty"`
	Name        string `json:"name,omitempty"`
	FamName     string `json:"familiarName,omitempty"`
	Domain      string `json:"domain,omitempty"`
	Path        string `json:"path,omitempty"`
	Tag         string `json:"tag,omitempty"`
	Digest      string `json:"digest,omitempty"`
	TagNameOnly string `json:"tagNameOnly,omitempty"`
	ParseNamed  string `json:"parseNamed,omitempty"` // "ok" or the error
	DockerRef   string `json:"dockerRef,omitempty"`  // ParseDockerRef's String()
	Parse       string `json:"parse,omitempty"`      // Parse (no normalisation): String() or the error
	ParseError  bool   `json:"parseError,omitempty"` // true when Parse failed
}

func referenceRowOf(s string) referenceRow {
	row := referenceRow{Input: s}
	if !utf8.ValidString(s) {
		row.InputHex = hex.EncodeToString([]byte(s))
	}
	if r, err := reference.Parse(s); err != nil {
		row.Parse, row.ParseError = err.Error(), true
	} else {
		row.Parse = r.String()
	}
	named, err := reference.ParseNormalizedNamed(s)
	if err != nil {
		row.Error = err.Error()
		return row
	}
	row.String = named.String()
	row.Familiar = reference.FamiliarString(named)
	row.Name = named.Name()
	row.FamName = reference.FamiliarName(named)
	row.Domain = reference.Domain(named)
	row.Path = reference.Path(named)
	if t, ok := named.(reference.Tagged); ok {
		row.Tag = t.Tag()
	}
	if d, ok := named.(reference.Digested); ok {
		row.Digest = d.Digest().String()
	}
	row.TagNameOnly = reference.TagNameOnly(named).String()
	if _, err := reference.ParseNamed(s); err != nil {
		row.ParseNamed = err.Error()
	} else {
		row.ParseNamed = "ok"
	}
	if d, err := reference.ParseDockerRef(s); err != nil {
		row.DockerRef = "error: " + err.Error()
	} else {
		row.DockerRef = d.String()
	}
	return row
}

func init() {
	// reference: one JSON object per line for each input of referenceInputs, or for each
	// argument when arguments are given.
	register("reference", func(args []string) error {
		inputs := args
		if len(inputs) == 0 {
			inputs = referenceInputs()
		}
		enc := json.NewEncoder(os.Stdout)
		enc.SetEscapeHTML(false)
		for _, s := range inputs {
			if err := enc.Encode(referenceRowOf(s)); err != nil {
				return err
			}
		}
		return nil
	})
}
