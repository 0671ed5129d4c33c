#!/usr/bin/env python3
"""The loopback check against a trace of the shapes strace writes."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_loopback  # noqa: E402

TRACE = """\
100   execve("/usr/bin/ctest", ["ctest"], 0x7ffd /* 5 vars */) = 0
100   clone3({flags=CLONE_VM, ...}, 88) = 101
101   execve("/build/test_faults", ["test_faults"], 0x7ffd /* 5 vars */) = 0
101   connect(3, {sa_family=AF_INET, sin_port=htons(8000), sin_addr=inet_addr("127.0.0.1")}, 16) = 0
101   connect(4, {sa_family=AF_INET, sin_port=htons(8000), sin_addr=inet_addr("127.8.9.10")}, 16) = 0
101   connect(5, {sa_family=AF_INET6, sin6_port=htons(80), sin6_flowinfo=htonl(0), inet_pton(AF_INET6, "::1", &sin6_addr), sin6_scope_id=0}, 28) = 0
101   connect(6, {sa_family=AF_INET6, sin6_port=htons(80), sin6_flowinfo=htonl(0), inet_pton(AF_INET6, "::ffff:127.0.0.1", &sin6_addr), sin6_scope_id=0}, 28) = 0
101   connect(7, {sa_family=AF_UNIX, sun_path="/var/run/nscd/socket"}, 110) = -1 ENOENT (No such file or directory)
101   connect(8, {sa_family=AF_UNSPEC, sa_data="\\0\\0\\0\\0"}, 16) = 0
100   vfork( <unfinished ...>
102   execve("/usr/bin/chromium", ["chromium"], 0x7ffd /* 5 vars */) = 0
100   <... vfork resumed>) = 102
102   clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = 103
103   connect(9, {sa_family=AF_INET, sin_port=htons(53), <unfinished ...>
102   connect(3, {sa_family=AF_INET, sin_port=htons(443), sin_addr=inet_addr("127.0.0.1")}, 16) = 0
103   <... connect resumed>sin_addr=inet_addr("10.0.0.2")}, 16) = 0
102   connect(5<UDPv6:[4711]>, {sa_family=AF_INET6, sin6_port=htons(443), sin6_flowinfo=htonl(0), inet_pton(AF_INET6, "2001:4860:4860::8888", &sin6_addr), sin6_scope_id=0}, 28) = 0
102   connect(6<TCPv6:[4712]>, {sa_family=AF_INET6, sin6_port=htons(443), sin6_flowinfo=htonl(0), inet_pton(AF_INET6, "2001:4860:4860::8888", &sin6_addr), sin6_scope_id=0}, 28) = 0
102   connect(4, {sa_family=AF_INET6, sin6_port=htons(443), sin6_flowinfo=htonl(0), inet_pton(AF_INET6, "2001:db8::1", &sin6_addr), sin6_scope_id=0}, 28) = -1 ENETUNREACH (Network is unreachable)
"""


class CheckLoopback(unittest.TestCase):
    def test_names_each_outside_connect_and_its_program(self):
        # A UDP connect to the route-probe address passes; TCP to it does not.
        outside = check_loopback.check(TRACE.splitlines(keepends=True))
        self.assertEqual(
            outside,
            [
                "/usr/bin/chromium (pid 103) connected to 10.0.0.2",
                "/usr/bin/chromium (pid 102) connected to 2001:4860:4860::8888",
                "/usr/bin/chromium (pid 102) connected to 2001:db8::1",
            ],
        )

    def test_namespace_addresses_pass_only_under_unshare_net(self):
        trace = """\
200   execve("/usr/bin/unshare", ["unshare", "--net", "--", "python3", "upnp_test.py"], 0x7ffd /* 5 vars */) = 0
200   clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = 201
201   execve("/usr/bin/node", ["node", "control.js"], 0x7ffd /* 5 vars */) = 0
201   connect(3, {sa_family=AF_INET, sin_port=htons(1900), sin_addr=inet_addr("239.255.255.250")}, 16) = 0
201   connect(4, {sa_family=AF_INET, sin_port=htons(49152), sin_addr=inet_addr("10.200.0.1")}, 16) = 0
201   connect(5, {sa_family=AF_INET, sin_port=htons(80), sin_addr=inet_addr("10.0.0.2")}, 16) = 0
300   execve("/usr/bin/node", ["node", "other.js"], 0x7ffd /* 5 vars */) = 0
300   connect(3, {sa_family=AF_INET, sin_port=htons(1900), sin_addr=inet_addr("239.255.255.250")}, 16) = 0
"""
        self.assertEqual(
            check_loopback.check(trace.splitlines(keepends=True)),
            ["/usr/bin/node (pid 201) connected to 10.0.0.2", "/usr/bin/node (pid 300) connected to 239.255.255.250"],
        )

    def test_loopback_and_local_sockets_pass(self):
        lines = [line for line in TRACE.splitlines() if line.startswith("101 ")]
        self.assertEqual(check_loopback.check(lines), [])


if __name__ == "__main__":
    unittest.main()
