// The EtherNet/IP side of enip_netns_test.py, with the npm package
// st-ethernet-ip as the scanner: explicit messages over a session of its
// ENIP class, then a class 1 connection of its IO.Scanner (O->T assembly 150,
// T->O assembly 100, RPI 10 ms). Prints one line per step; on standard input
// "close" ends the connection with Forward_Close and the program.
//
//   node enip_st_client.js MODULE_DIR TARGET LOCAL_ADDRESS EXPECTED_INT3
"use strict";
const path = require("path");
const readline = require("readline");

const [moduleDir, target, local, expected] = process.argv.slice(2);
const { IO, EthernetIP } = require(path.join(moduleDir, "st-ethernet-ip"));
const { CIP } = EthernetIP;
const { LOGICAL } = CIP.EPATH.segments;

function fail(why) {
  console.log("FAIL " + why);
  process.exit(1);
}
setTimeout(() => fail("no result within 90 s"), 90000).unref();

function explicit(enip, service, cls, instance, attribute) {
  const p = [LOGICAL.build(LOGICAL.types.ClassID, cls), LOGICAL.build(LOGICAL.types.InstanceID, instance)];
  if (attribute !== undefined) p.push(LOGICAL.build(LOGICAL.types.AttributeID, attribute));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no answer")), 5000);
    enip.once("SendRRData Received", (items) => {
      clearTimeout(timer);
      const item = items.find((i) => i.TypeID === 0xb2);
      resolve(CIP.MessageRouter.parse(item.data));
    });
    enip.write_cip(CIP.MessageRouter.build(service, Buffer.concat(p), Buffer.alloc(0)));
  });
}

async function explicitMessages() {
  const enip = new EthernetIP.ENIP();
  await enip.connect(target, 5000, local);
  const name = await explicit(enip, 0x0e, 0x01, 1, 7);
  if (name.generalStatusCode !== 0) fail("identity name status " + name.generalStatusCode);
  console.log("identity " + name.data.slice(1).toString());
  const size = await explicit(enip, 0x0e, 0x04, 100, 4);
  console.log("assembly100 size " + size.data.readUInt16LE(0));
  const unknown = await explicit(enip, 0x0e, 0x70, 1, 1);
  console.log("unknown class status " + unknown.generalStatusCode);
  const service = await explicit(enip, 0x4b, 0x04, 100, 3);
  console.log("unknown service status " + service.generalStatusCode);
  enip.destroy();
}

function classOne() {
  const scanner = new IO.Scanner(2222, local);
  const config = {
    configInstance: { assembly: 1, size: 0 },
    outputInstance: { assembly: 150, size: 208 },
    inputInstance: { assembly: 100, size: 208 },
  };
  const conn = scanner.addConnection(config, 10, target);
  conn.addInputInt(16 + 4 * 3, "int3");
  conn.addInputBit(0, 4, "bit4");
  conn.addOutputInt(16 + 4 * 5, "int5");
  conn.addOutputBit(2, 1, "bit17");
  conn.on("connected", () => {
    console.log("connected");
    conn.setValue("int5", 4242);
    conn.setValue("bit17", true);
    const poll = setInterval(() => {
      if (String(conn.getValue("int3")) === expected) {
        clearInterval(poll);
        console.log("input int3 " + conn.getValue("int3") + " bit4 " + conn.getValue("bit4"));
      }
    }, 20);
  });
  readline.createInterface({ input: process.stdin }).on("line", async (line) => {
    if (line.trim() !== "close") return;
    conn.run = false;
    try {
      await conn.tcpController.disconnect();
      console.log("closed");
    } catch (e) {
      fail("close: " + e.message);
    }
    scanner.socket.close();
    process.exit(0);
  });
}

explicitMessages()
  .then(classOne)
  .catch((e) => fail(e.message));
