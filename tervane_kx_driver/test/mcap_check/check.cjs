// Reads an MCAP file with implementations that share nothing with the project's own code
// (@mcap/core for the container, @foxglove/rosmsg and @foxglove/rosmsg2-serialization for the
// ros2msg schemas and the CDR messages) and writes what it found for a test to compare:
//   node check.cjs FILE OUTDIR [--scan]
// Without --scan the file is opened through its summary and index, as a player seeks in it;
// with --scan it is read from the start as a stream, which works on a file cut short too.
// OUTDIR/summary.txt holds one line per fact, OUTDIR/blobs.bin the bytes of every typed array
// of every decoded message (the lines give their offsets). Exit 1 on anything a reader refuses.
"use strict";
const fs = require("fs");
const path = require("path");
const { McapIndexedReader, McapStreamReader } = require("@mcap/core");
const { parse } = require("@foxglove/rosmsg");
const { MessageReader } = require("@foxglove/rosmsg2-serialization");
const fzstd = require("fzstd");
const lz4 = require("lz4js");

const decompressHandlers = {
  zstd: (buffer, size) => checkSize(fzstd.decompress(buffer), size),
  lz4: (buffer, size) => checkSize(lz4.decompress(buffer), size),
};

function checkSize(bytes, size) {
  if (BigInt(bytes.byteLength) !== BigInt(size)) {
    throw new Error(`chunk decompressed to ${bytes.byteLength} bytes, not ${size}`);
  }
  return bytes;
}

const [file, outdir, mode] = process.argv.slice(2);
if (!file || !outdir) {
  console.error("usage: node check.cjs FILE OUTDIR [--scan]");
  process.exit(2);
}
fs.mkdirSync(outdir, { recursive: true });
const lines = [];
const blobs = [];
let blobSize = 0;

function text(value) {
  return JSON.stringify(String(value));
}

// Every leaf of a decoded message as a line; typed arrays go to the blob file whole.
function flatten(index, prefix, value) {
  if (ArrayBuffer.isView(value)) {
    const bytes = new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    lines.push(`blob ${index} ${prefix} ${blobSize} ${bytes.byteLength}`);
    blobs.push(Buffer.from(bytes));
    blobSize += bytes.byteLength;
  } else if (Array.isArray(value)) {
    lines.push(`field ${index} ${prefix}.length ${value.length}`);
    value.forEach((item, i) => flatten(index, `${prefix}.${i}`, item));
  } else if (value !== null && typeof value === "object") {
    for (const [key, item] of Object.entries(value)) {
      flatten(index, prefix === "" ? key : `${prefix}.${key}`, item);
    }
  } else if (typeof value === "string") {
    lines.push(`field ${index} ${prefix} ${text(value)}`);
  } else {
    lines.push(`field ${index} ${prefix} ${String(value)}`);
  }
}

const readers = new Map();  // schema id -> MessageReader

function decode(index, channel, schema, message) {
  if (schema === undefined) {
    throw new Error(`channel ${channel.topic} has no schema`);
  }
  if (schema.encoding !== "ros2msg" || channel.messageEncoding !== "cdr") {
    throw new Error(`channel ${channel.topic}: ${schema.encoding} / ${channel.messageEncoding}`);
  }
  let reader = readers.get(schema.id);
  if (reader === undefined) {
    const definition = new TextDecoder().decode(schema.data);
    reader = new MessageReader(parse(definition, { ros2: true }));
    readers.set(schema.id, reader);
  }
  lines.push(
    `message ${index} topic=${channel.topic} schema=${schema.name} ` +
      `log_time=${message.logTime} publish_time=${message.publishTime} ` +
      `sequence=${message.sequence} size=${message.data.byteLength}`);
  flatten(index, "", reader.readMessage(message.data));
}

async function indexed() {
  const handle = await fs.promises.open(file, "r");
  const size = (await handle.stat()).size;
  const readable = {
    size: async () => BigInt(size),
    read: async (offset, length) => {
      const buffer = Buffer.alloc(Number(length));
      await handle.read(buffer, 0, Number(length), Number(offset));
      return new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength);
    },
  };
  const reader = await McapIndexedReader.Initialize({ readable, decompressHandlers });
  lines.push(`profile ${reader.header.profile}`);
  lines.push(`library ${text(reader.header.library)}`);
  lines.push(`chunks ${reader.chunkIndexes.length}`);
  const compressions = new Set(reader.chunkIndexes.map((c) => c.compression || "none"));
  lines.push(`compression ${[...compressions].sort().join(",")}`);
  const stats = reader.statistics;
  if (stats !== undefined) {
    lines.push(`statistics messages=${stats.messageCount} schemas=${stats.schemaCount} ` +
      `channels=${stats.channelCount} chunks=${stats.chunkCount} ` +
      `start=${stats.messageStartTime} end=${stats.messageEndTime}`);
  }
  for (const channel of reader.channelsById.values()) {
    const schema = reader.schemasById.get(channel.schemaId);
    const count = stats?.channelMessageCounts.get(channel.id) ?? 0n;
    lines.push(`channel ${channel.id} topic=${channel.topic} encoding=${channel.messageEncoding} ` +
      `schema=${schema?.name} schema_encoding=${schema?.encoding} count=${count}`);
  }
  let index = 0;
  for await (const message of reader.readMessages()) {
    const channel = reader.channelsById.get(message.channelId);
    decode(index++, channel, reader.schemasById.get(channel.schemaId), message);
  }
  lines.push(`messages ${index}`);
  await handle.close();
}

function scan() {
  const reader = new McapStreamReader({ decompressHandlers, validateCrcs: true });
  reader.append(fs.readFileSync(file));
  const schemas = new Map();
  const channels = new Map();
  let index = 0;
  for (let record; (record = reader.nextRecord()) !== undefined;) {
    switch (record.type) {
      case "Header":
        lines.push(`profile ${record.profile}`);
        lines.push(`library ${text(record.library)}`);
        break;
      case "Schema":
        schemas.set(record.id, record);
        break;
      case "Channel":
        channels.set(record.id, record);
        break;
      case "Message": {
        const channel = channels.get(record.channelId);
        decode(index++, channel, schemas.get(channel.schemaId), record);
        break;
      }
      default:
        break;
    }
  }
  lines.push(`messages ${index}`);
  lines.push(`complete ${reader.done()}`);
}

(async () => {
  if (mode === "--scan") {
    scan();
  } else {
    await indexed();
  }
  fs.writeFileSync(path.join(outdir, "blobs.bin"), Buffer.concat(blobs));
  fs.writeFileSync(path.join(outdir, "summary.txt"), lines.join("\n") + "\n");
})().catch((error) => {
  console.error(`check.cjs: ${error.message}`);
  process.exit(1);
});
