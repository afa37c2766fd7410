// Reads Arrow IPC files with the apache-arrow package and prints, per file,
// one line of JSON describing what an independent reader sees: the format,
// the record batches listed in the footer, the schema and field metadata (in
// stored order), the field types and every value. Values are written as text
// so that 64-bit integers and float specials survive. The part between the
// leading magic and the footer is also read as an IPC stream: it must hold
// the same table, and its record batch messages are counted.
//   node read.mjs FILE...
import { readFileSync } from 'node:fs';
import {
  MessageHeader, MessageReader, Precision, RecordBatchReader, TimeUnit, Type, tableFromIPC,
} from 'apache-arrow';

function valueText(v) {
  if (typeof v === 'bigint') return v.toString();
  if (typeof v === 'number') return Object.is(v, -0) ? '-0' : String(v);
  return v;
}

function typeInfo(t) {
  const info = { id: Type[t.typeId] };
  if (t.typeId === Type.Timestamp) {
    info.unit = TimeUnit[t.unit];
    info.timezone = t.timezone ?? null;
  }
  if (t.typeId === Type.Float) info.precision = Precision[t.precision];
  if (t.typeId === Type.Int) {
    info.bitWidth = t.bitWidth;
    info.signed = t.isSigned;
  }
  return info;
}

function columnValues(vector) {
  const out = [];
  for (const data of vector.data) {
    for (let i = 0; i < data.length; i++) {
      const raw = data.values;
      out.push(raw instanceof BigInt64Array ? raw[data.offset + i].toString()
                                            : valueText(vector.get(out.length)));
    }
  }
  return out;
}

function describeTable(table) {
  return {
    metadata: Object.fromEntries(table.schema.metadata),
    fields: table.schema.fields.map((f, i) => ({
      name: f.name,
      type: typeInfo(f.type),
      nullable: f.nullable,
      metadata: Object.fromEntries(f.metadata),
      nullCount: table.getChildAt(i).nullCount,
      values: columnValues(table.getChildAt(i)),
    })),
    rows: table.numRows,
  };
}

for (const path of process.argv.slice(2)) {
  const bytes = new Uint8Array(readFileSync(path));
  const reader = RecordBatchReader.from(bytes).open();
  const format = reader.isFile() ? 'file' : reader.isStream() ? 'stream' : 'unknown';
  const footerBatches = reader.isFile() ? reader.numRecordBatches : null;
  const description = describeTable(tableFromIPC(bytes));

  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const footerSize = view.getInt32(bytes.length - 10, true);
  const streamBytes = bytes.subarray(8, bytes.length - 10 - footerSize);
  let streamBatches = 0;
  const messages = new MessageReader(streamBytes);
  for (let r = messages.next(); !r.done; r = messages.next()) {
    if (r.value.headerType === MessageHeader.RecordBatch) streamBatches++;
    messages.readMessageBody(r.value.bodyLength);
  }
  const streamMatchesFile =
    JSON.stringify(describeTable(tableFromIPC(streamBytes))) === JSON.stringify(description);

  console.log(JSON.stringify({
    format, footerBatches, streamBatches, ...description, streamMatchesFile,
  }));
}
