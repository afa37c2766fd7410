// A tiny DNS server for the bare-system test of the packaged executable,
// on 127.0.0.1:53 (UDP) in the test's own network namespace, and a relay
// from [::1]:<port> to 127.0.0.1:<port>, so a name that resolves to ::1 only
// reaches the demo asset server over IPv6.
//
//   node name-server.mjs --relay6 PORT
//
// Names (class IN, any letter case):
//   historian.dns.test   A 127.0.0.1
//   v6only.dns.test      AAAA ::1
//   silent.dns.test      never answered (the resolver's time limits apply)
//   anything else        NXDOMAIN
// A known name asked for another type gets an empty NOERROR answer.
// Prints "ready" on standard output once listening, one line per query on
// standard error; stops on SIGTERM.
import dgram from 'node:dgram';
import net from 'node:net';

const A = 1;
const AAAA = 28;
const records = new Map([
  ['historian.dns.test', { [A]: Buffer.from([127, 0, 0, 1]) }],
  ['v6only.dns.test', { [AAAA]: Buffer.from([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]) }],
]);
const silent = 'silent.dns.test';

const relayIndex = process.argv.indexOf('--relay6');
const relayPort = relayIndex > 0 ? Number(process.argv[relayIndex + 1]) : NaN;
if (!Number.isInteger(relayPort) || relayPort <= 0 || relayPort > 65535) {
  console.error('usage: node name-server.mjs --relay6 PORT');
  process.exit(2);
}

// question reads the first question: its name, type and where it ends.
function question(msg) {
  const labels = [];
  let at = 12;
  for (;;) {
    if (at >= msg.length) {
      return null;
    }
    const len = msg[at];
    if (len === 0) {
      break;
    }
    if (len > 63 || at + 1 + len > msg.length) {
      return null;
    }
    labels.push(msg.toString('latin1', at + 1, at + 1 + len));
    at += 1 + len;
  }
  at += 1;
  if (at + 4 > msg.length) {
    return null;
  }
  return { name: labels.join('.').toLowerCase(), type: msg.readUInt16BE(at), end: at + 4 };
}

function answer(msg) {
  if (msg.length < 12 || msg.readUInt16BE(4) !== 1) {
    return null;
  }
  const q = question(msg);
  if (!q) {
    return null;
  }
  console.error(`query ${q.name} type ${q.type}`);
  if (q.name === silent) {
    return null;
  }
  const known = records.get(q.name);
  const rdata = known ? known[q.type] : undefined;
  const header = Buffer.alloc(12);
  msg.copy(header, 0, 0, 2); // id
  const rd = msg[2] & 0x01;
  header[2] = 0x84 | rd; // QR, authoritative, RD as asked
  header[3] = 0x80 | (known ? 0 : 3); // RA; NOERROR or NXDOMAIN
  header.writeUInt16BE(1, 4);
  header.writeUInt16BE(rdata ? 1 : 0, 6);
  const parts = [header, msg.subarray(12, q.end)];
  if (rdata) {
    const rr = Buffer.alloc(12);
    rr.writeUInt16BE(0xc00c, 0); // the question's name
    rr.writeUInt16BE(q.type, 2);
    rr.writeUInt16BE(1, 4); // IN
    rr.writeUInt32BE(60, 6);
    rr.writeUInt16BE(rdata.length, 10);
    parts.push(rr, rdata);
  }
  return Buffer.concat(parts);
}

const dns = dgram.createSocket('udp4');
dns.on('message', (msg, peer) => {
  const reply = answer(msg);
  if (reply) {
    dns.send(reply, peer.port, peer.address);
  }
});

const relay = net.createServer((client) => {
  const upstream = net.connect(relayPort, '127.0.0.1');
  client.pipe(upstream).pipe(client);
  const end = () => {
    client.destroy();
    upstream.destroy();
  };
  client.on('error', end);
  upstream.on('error', end);
  client.on('close', end);
  upstream.on('close', end);
});

let pending = 2;
const listening = () => {
  if (--pending === 0) {
    console.log('ready');
  }
};
dns.bind(53, '127.0.0.1', listening);
relay.listen(relayPort, '::1', listening);
for (const s of [dns, relay]) {
  s.on('error', (err) => {
    console.error(`name-server: ${err.message}`);
    process.exit(1);
  });
}
process.on('SIGTERM', () => process.exit(0));
