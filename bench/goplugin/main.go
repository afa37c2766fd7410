// A minimal backend plug-in in Go, for comparison in the start-up benchmark:
// HashiCorp go-plugin serving gRPC with the host's handshake (protocol 2, the
// data source cookie), its health, broker and controller services, and
// nothing else. It is what a Go plug-in pays before any data source code.
package main

import (
	"context"

	"github.com/hashicorp/go-plugin"
	"google.golang.org/grpc"
)

type datasource struct{ plugin.NetRPCUnsupportedPlugin }

func (datasource) GRPCServer(*plugin.GRPCBroker, *grpc.Server) error { return nil }

func (datasource) GRPCClient(context.Context, *plugin.GRPCBroker, *grpc.ClientConn) (interface{}, error) {
	return nil, nil
}

func main() {
	plugin.Serve(&plugin.ServeConfig{
		HandshakeConfig: plugin.HandshakeConfig{
			ProtocolVersion:  2,
			MagicCookieKey:   "grafana_plugin_type",
			MagicCookieValue: "datasource",
		},
		Plugins:    plugin.PluginSet{"datasource": datasource{}},
		GRPCServer: plugin.DefaultGRPCServer,
	})
}
