#!/usr/bin/python3
"""Outside Modbus clients against the Modbus server and the XML-RPC service
over one register image (modbus_test_host): pymodbus reads streamed values and
writes an integer, a double and bits; mbpoll reads and writes an integer; an
XML-RPC owner and Modbus cannot take each other's registers.

    modbus_clients_test.py MODBUS_TEST_HOST
"""
import math
import os
import re
import struct
import subprocess
import sys
import xmlrpc.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e_support import double_of, int_of, modbus_client, words_of_double, words_of_int  # noqa: E402


def bits_of_double(value):
    return "0x%016x" % struct.unpack(">Q", struct.pack(">d", value))[0]


class Host:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.xmlrpc_port = int(self.proc.stdout.readline().split()[1])
        self.modbus_port = int(self.proc.stdout.readline().split()[1])

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def inputs(self):
        line = self.command("inputs")
        # Log entries (a refused call's WARNING) share the host's output.
        while not line.startswith("inputs"):
            line = self.proc.stdout.readline().strip()
        return set(line.split()[1:])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def expect_exception(response, code, what):
    assert response.isError(), f"{what}: answered {response}"
    assert response.exception_code == code, f"{what}: exception {response.exception_code}, expected {code}"


def mbpoll(port, *args):
    result = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(port), "-0", "-1", "-B", "-o", "3", *args],
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, f"mbpoll {args}: {result.returncode} {result.stdout} {result.stderr}"
    return result.stdout


def main():
    host = Host(sys.argv[1])
    try:
        client = modbus_client(host.modbus_port, timeout=3)
    except BaseException:
        host.stop()
        raise
    try:
        rpc = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{host.xmlrpc_port}/RPC2")

        expect_exception(client.read_holding_registers(0, 2, slave=1), 6, "before the ranges")
        assert rpc.setExternIORange(0, 127, 0, 47, 0, 47)

        # Values the robot streams, read through any unit id.
        assert host.command("output int 5 -123456789") == "ok"
        assert host.command("output double 7 -2.5e-7") == "ok"
        assert host.command("output bit 9 1") == "ok"
        assert int_of(client.read_input_registers(10, 2, slave=1).registers) == -123456789
        assert double_of(client.read_input_registers(128, 4, slave=200).registers) == -2.5e-7
        assert client.read_discrete_inputs(8, 3, slave=0).bits[:3] == [False, True, False]
        status = client.read_input_registers(300, 13, slave=1).registers
        assert status[0] == 1 and status[1:3] == [0, 11] and status[7:] == [0, 127, 0, 47, 0, 47], status

        # Writes: an integer, a double bit for bit, single and multiple coils.
        assert not client.write_registers(4, words_of_int(-42), slave=1).isError()
        assert not client.write_registers(112, words_of_double(math.pi), slave=1).isError()
        assert not client.write_coil(17, True, slave=1).isError()
        assert not client.write_coils(20, [True, False, True], slave=1).isError()
        inputs = host.inputs()
        expected = {"int2=-42", "double3=" + bits_of_double(math.pi), "bit17=1", "bit20=1", "bit22=1"}
        assert expected <= inputs, inputs
        assert int_of(client.read_holding_registers(4, 2, slave=1).registers) == -42
        assert client.read_coils(17, 6, slave=1).bits[:6] == [True, False, False, True, False, True]
        owners = {(o["type"], o["index"], o["owner"]) for o in rpc.getOccupyRelationship()}
        assert {(1, 2, "modbus"), (2, 3, "modbus"), (0, 17, "modbus"), (0, 21, "modbus")} <= owners, owners

        # Refusals a client sees: half a double, NaN.
        expect_exception(client.write_register(112, 1, slave=1), 3, "half a double")
        expect_exception(client.write_registers(116, words_of_double(math.nan), slave=1), 3, "NaN")

        # XML-RPC and Modbus cannot take each other's registers.
        assert rpc.occupyInput("plc", 1, 10)
        assert rpc.setInputIntData("plc", 10, 77)
        expect_exception(client.write_registers(20, words_of_int(1), slave=1), 2, "held over XML-RPC")
        expect_exception(client.write_registers(18, words_of_int(1) * 2, slave=1), 2, "block with one held")
        assert not rpc.occupyInput("plc", 1, 2), "held by modbus"
        assert not rpc.setInputIntData("plc", 2, 5)
        assert "int10=77" in host.inputs() and "int9=1" not in host.inputs()
        # The name "modbus" is the Modbus server's own: XML-RPC cannot
        # release (or write) under it, and the register stays Modbus's.
        try:
            rpc.releaseInput("modbus", 1, 2)
            raise AssertionError("releaseInput under the name modbus was not refused")
        except xmlrpc.client.Fault as fault:
            assert fault.faultCode == -507, fault
        assert not rpc.occupyInput("plc", 1, 2), "still held by modbus"
        assert not client.write_registers(4, words_of_int(9), slave=1).isError()
        assert "int2=9" in host.inputs()

        # mbpoll, one more outside client: reads the streamed integer, writes one.
        out = mbpoll(host.modbus_port, "-t", "3:int", "-r", "10", "127.0.0.1")
        assert re.search(r"\[10\]:\s+-123456789\b", out), out
        mbpoll(host.modbus_port, "-t", "4:int", "-r", "30", "127.0.0.1", "--", "-99")
        assert "int15=-99" in host.inputs()
    finally:
        client.close()
        host.stop()
    print("modbus clients: all checks passed")


if __name__ == "__main__":
    main()
