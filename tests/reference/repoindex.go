package main

// repo-index-bench: the Go side of bench/repo_index. Downloads a repository index over HTTP with
// basic auth and decodes it strictly with sigs.k8s.io/yaml into structs of the index's shape, the
// way a Helm client loads a repository index, then prints the time and memory figures.

import (
	"fmt"
	"io"
	"io/ioutil"
	"net/http"
	"runtime"
	"runtime/debug"
	"strconv"
	"strings"
	"time"

	sigsyaml "sigs.k8s.io/yaml"
)

func init() {
	register("repo-index-bench", repoIndexBench)
}

type benchMaintainer struct {
	Name  string `json:"name,omitempty"`
	Email string `json:"email,omitempty"`
	URL   string `json:"url,omitempty"`
}

type benchDependency struct {
	Name         string        `json:"name"`
	Version      string        `json:"version,omitempty"`
	Repository   string        `json:"repository"`
	Condition    string        `json:"condition,omitempty"`
	Tags         []string      `json:"tags,omitempty"`
	Enabled      bool          `json:"enabled,omitempty"`
	ImportValues []interface{} `json:"import-values,omitempty"`
	Alias        string        `json:"alias,omitempty"`
}

type BenchMetadata struct {
	Name         string             `json:"name,omitempty"`
	Home         string             `json:"home,omitempty"`
	Sources      []string           `json:"sources,omitempty"`
	Version      string             `json:"version,omitempty"`
	Description  string             `json:"description,omitempty"`
	Keywords     []string           `json:"keywords,omitempty"`
	Maintainers  []*benchMaintainer `json:"maintainers,omitempty"`
	Icon         string             `json:"icon,omitempty"`
	APIVersion   string             `json:"apiVersion,omitempty"`
	Condition    string             `json:"condition,omitempty"`
	Tags         string             `json:"tags,omitempty"`
	AppVersion   string             `json:"appVersion,omitempty"`
	Deprecated   bool               `json:"deprecated,omitempty"`
	Annotations  map[string]string  `json:"annotations,omitempty"`
	KubeVersion  string             `json:"kubeVersion,omitempty"`
	Dependencies []*benchDependency `json:"dependencies,omitempty"`
	Type         string             `json:"type,omitempty"`
}

type benchChartVersion struct {
	*BenchMetadata
	URLs    []string  `json:"urls"`
	Created time.Time `json:"created,omitempty"`
	Removed bool      `json:"removed,omitempty"`
	Digest  string    `json:"digest,omitempty"`
}

type benchIndexFile struct {
	ServerInfo  map[string]interface{}          `json:"serverInfo,omitempty"`
	APIVersion  string                          `json:"apiVersion"`
	Generated   time.Time                       `json:"generated"`
	Entries     map[string][]*benchChartVersion `json:"entries"`
	PublicKeys  []string                        `json:"publicKeys,omitempty"`
	Annotations map[string]string               `json:"annotations,omitempty"`
}

func rssKiB(field string) int {
	data, err := ioutil.ReadFile("/proc/self/status")
	if err != nil {
		return -1
	}
	for _, line := range strings.Split(string(data), "\n") {
		if strings.HasPrefix(line, field+":") {
			n, _ := strconv.Atoi(strings.TrimSpace(strings.TrimSuffix(strings.TrimPrefix(line, field+":"), "kB")))
			return n
		}
	}
	return -1
}

// repoIndexBench URL USER PASSWORD
func repoIndexBench(args []string) error {
	if len(args) != 3 {
		return fmt.Errorf("usage: repo-index-bench URL USER PASSWORD")
	}
	start := time.Now()
	req, err := http.NewRequest(http.MethodGet, args[0], nil)
	if err != nil {
		return err
	}
	req.SetBasicAuth(args[1], args[2])
	resp, err := http.DefaultClient.Do(req)
	if err != nil {
		return err
	}
	data, err := io.ReadAll(resp.Body)
	resp.Body.Close()
	if err != nil {
		return err
	}
	if resp.StatusCode != http.StatusOK {
		return fmt.Errorf("failed to fetch %s : %s", args[0], resp.Status)
	}
	var index benchIndexFile
	if err := sigsyaml.UnmarshalStrict(data, &index); err != nil {
		return err
	}
	elapsed := time.Since(start).Seconds()
	size := len(data)
	data = nil
	runtime.GC()
	debug.FreeOSMemory()
	versions := 0
	for _, vs := range index.Entries {
		versions += len(vs)
	}
	fmt.Printf("seconds=%.3f bytes=%d charts=%d versions=%d peak_rss_kib=%d retained_rss_kib=%d\n",
		elapsed, size, len(index.Entries), versions, rssKiB("VmHWM"), rssKiB("VmRSS"))
	runtime.KeepAlive(index)
	return nil
}
