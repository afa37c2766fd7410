#include "tools/hostctl/session.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "sdk/tls/autotls.h"

namespace hostctl {

namespace hc = sdk::backend::hostclient;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

std::string exitText(const hc::Exit& e) {
  if (e.Signal) return "killed by signal " + std::to_string(*e.Signal);
  if (e.Status) return "exit status " + std::to_string(*e.Status);
  return "ended";
}

std::string envName(std::string_view pluginId) {
  std::string out = "GF_PLUGIN_GRPC_ADDRESS_";
  for (char c : pluginId) {
    out.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

// dialAddress gives the gRPC target for a TCP address; one without a host
// (":port", as a standalone server may announce itself) is this machine.
std::string dialAddress(const std::string& address) {
  if (!address.empty() && address.front() == ':') return "127.0.0.1" + address;
  return address;
}

}  // namespace

sdk::Result<std::unique_ptr<Session>> Session::Open(const Options& opts) {
  std::unique_ptr<Session> s(new Session());
  s->opts_ = opts;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);  // the host takes answers of any size
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  std::string target;

  if (!opts.Attach.empty()) {
    target = dialAddress(opts.Attach);
  } else {
    hc::StartOptions start;
    // The host starts plug-ins by full path (argv[0] too); a relative one
    // would also miss once the working directory is changed.
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::absolute(opts.Plugin, ec);
    start.Executable = ec ? opts.Plugin : exe.lexically_normal().string();
    start.WorkingDirectory = opts.WorkingDirectory;
    start.HandshakeTimeout = milliseconds(opts.HandshakeTimeoutMs);
    for (const auto& [k, v] : opts.Env) start.Env[k] = v;
    std::optional<sdk::tls::Certificate> clientCert;
    if (opts.MTLS) {
      sdk::Result<sdk::tls::Certificate> cert = sdk::tls::GenerateCertificate();
      if (!cert.Ok()) return sdk::Error::Make("client certificate: " + cert.error().Message());
      clientCert = *cert;
      start.Env["PLUGIN_CLIENT_CERT"] = cert->CertPem;
    }
    sdk::Result<std::unique_ptr<hc::PluginProcess>> proc = hc::PluginProcess::Spawn(start);
    if (!proc.Ok()) return sdk::Error::Make("start " + opts.Plugin + ": " + proc.error().Message());
    s->proc_ = std::move(*proc);
    s->logPump_ = std::thread([raw = s.get()] {
      while (!raw->stopPump_.load()) {
        raw->FlushLog();
        std::this_thread::sleep_for(milliseconds(50));
      }
    });

    // The host takes the first line of standard output as the handshake.
    const auto deadline = steady_clock::now() + milliseconds(opts.HandshakeTimeoutMs);
    std::string line;
    while (true) {
      std::string out = s->proc_->Stdout();
      size_t eol = out.find('\n');
      if (eol != std::string::npos) {
        line = out.substr(0, eol);
        break;
      }
      sdk::Result<hc::Exit> ended = s->proc_->Wait(milliseconds(0));
      if (ended.Ok()) {
        s->stopPump_ = true;
        s->logPump_.join();
        s->showLines(true);
        return sdk::Error::Make("plugin exited before we could connect (" + exitText(*ended) + ")");
      }
      if (steady_clock::now() > deadline) {
        return sdk::Error::Make("timeout while waiting for plugin to start (no handshake line in " +
                                std::to_string(opts.HandshakeTimeoutMs / 1000) + " s)");
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    s->handshakeLine_ = line;
    sdk::Result<hc::Handshake> hs = hc::ParseHandshake(line);
    if (!hs.Ok()) {
      return sdk::Error::Make("Unrecognized remote plugin message: " + line + " (" +
                              hs.error().Message() + ")");
    }
    if (hs->AppVersion != 2) {
      return sdk::Error::Make("incompatible API version with plugin. Plugin version: " +
                              std::to_string(hs->AppVersion));
    }
    // The host reads field 6 as a certificate only when it is longer than 50.
    const bool hasCert = hs->Certificate.size() > 50;
    if (opts.MTLS && !hasCert) {
      return sdk::Error::Make("PLUGIN_CLIENT_CERT was set but the handshake line carries no "
                              "server certificate: " + line);
    } else if (!opts.MTLS && hasCert) {
      return sdk::Error::Make("the handshake line carries a server certificate but no client "
                              "certificate was sent (use --mtls): " + line);
    }
    if (opts.MTLS && hasCert) {
      sdk::Result<std::shared_ptr<grpc::ChannelCredentials>> tls =
          sdk::tls::NewClientCredentials(*clientCert, hs->Certificate);
      if (!tls.Ok()) return sdk::Error::Make("handshake line: " + tls.error().Message());
      creds = *tls;
      args.SetSslTargetNameOverride(sdk::tls::kServerName);
    }
    target = hs->Network == "unix" ? "unix:" + hs->Address : dialAddress(hs->Address);
    // Five fields without a certificate slot: the locator mode, which points
    // at a standalone server and is killed at the end like a hung plug-in.
    s->locator_ = std::count(line.begin(), line.end(), '|') == 4;
  }

  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(target, creds, args);
  const auto connectBy = std::chrono::system_clock::now() + milliseconds(opts.CallTimeoutMs);
  if (!channel->WaitForConnected(connectBy)) {
    std::string hint;
    if (!opts.Attach.empty()) {
      hint = " (is the plug-in serving there? start it with -standalone, or set " +
             envName(opts.PluginId) + " for the locator mode)";
    } else if (opts.MTLS) {
      hint = " (the TLS handshake may have failed)";
    }
    return sdk::Error::Make("cannot connect to " + target + hint);
  }
  s->channel_ = std::move(channel);
  s->data_ = pluginv2::Data::NewStub(s->channel_);
  s->diagnostics_ = pluginv2::Diagnostics::NewStub(s->channel_);
  if (s->proc_) s->openHostStreams();
  return s;
}

Session::~Session() {
  if (!closed_) Close().IgnoreError();  // the destructor has nobody to tell
}

void Session::openHostStreams() {
  // The host opens these right after connecting and keeps them open; a
  // plug-in may also refuse them (UNIMPLEMENTED), which ends the reader.
  brokerReader_ = std::thread([this] {
    auto stub = plugin::GRPCBroker::NewStub(channel_);
    auto stream = stub->StartStream(&brokerCtx_);
    plugin::ConnInfo info;
    while (stream->Read(&info)) {
    }
    stream->Finish().IgnoreError();
  });
  stdioReader_ = std::thread([this] {
    auto stub = plugin::GRPCStdio::NewStub(channel_);
    google::protobuf::Empty empty;
    auto stream = stub->StreamStdio(&stdioCtx_, empty);
    plugin::StdioData data;
    while (stream->Read(&data)) {
    }
    stream->Finish().IgnoreError();
  });
}

void Session::closeHostStreams() {
  brokerCtx_.TryCancel();
  stdioCtx_.TryCancel();
  if (brokerReader_.joinable()) brokerReader_.join();
  if (stdioReader_.joinable()) stdioReader_.join();
}

void Session::FlushLog() { showLines(false); }

void Session::showLines(bool all) {
  if (!proc_) return;
  std::lock_guard<std::mutex> lock(logMu_);
  const std::string err = proc_->Stderr();
  while (logShown_ < err.size()) {
    size_t eol = err.find('\n', logShown_);
    if (eol == std::string::npos && !all) break;
    const size_t end = eol == std::string::npos ? err.size() : eol;
    std::string_view line(err.data() + logShown_, end - logShown_);
    logShown_ = eol == std::string::npos ? err.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    LogLine entry = ParseLogLine(line);
    if (entry.Level < opts_.MinLogLevel) continue;
    std::string text = FormatLogLine(entry, opts_.PluginId);
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  std::fflush(stderr);
}

sdk::Error Session::Close() {
  if (closed_) return sdk::Error();
  closed_ = true;
  if (!proc_) return sdk::Error();
  sdk::Error result;
  if (!channel_) {
    // Never connected: the host kills such a process at once.
    proc_->Kill();
    stopPump_ = true;
    if (logPump_.joinable()) logPump_.join();
    showLines(true);
    return result;
  }
  {
    closeHostStreams();
    // The host ignores how Shutdown ends; the process may exit before it answers.
    auto controller = plugin::GRPCController::NewStub(channel_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + milliseconds(2000));
    plugin::Empty req, resp;
    controller->Shutdown(&ctx, req, &resp).IgnoreError();
  }
  sdk::Result<hc::Exit> ended = proc_->Wait(milliseconds(2000));
  if (!ended.Ok() && locator_) {
    proc_->Kill();  // a locator runs until the host kills it
  } else if (!ended.Ok()) {
    proc_->Kill();
    result = sdk::Error::Make("plugin did not exit within 2 s after Shutdown; killed it");
  } else if (ended->Signal || ended->Status.value_or(0) != 0) {
    result = sdk::Error::Make("plugin ended with " + exitText(*ended));
  }
  stopPump_ = true;
  if (logPump_.joinable()) logPump_.join();
  showLines(true);
  return result;
}

}  // namespace hostctl
