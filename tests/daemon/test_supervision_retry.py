"""Preparation that fails, is retried after 5 s and then 30 s, and
recovers."""

import time

import harness
from supervision import SupervisionCase, api, wait_until


class Retry(SupervisionCase):
    def test_failing_preparation_retries_then_recovers(self):
        self.vendor.fail_info(status=500, body="oops")
        d = self.start_daemon()
        first = d.wait_for_line(r"^kelod: ensurePlugin failed")
        t1 = time.monotonic()
        self.assertEqual(
            first.string,
            'kelod: ensurePlugin failed (attempt 1): query official API: '
            'invalid plugin info: "oops", retry in 5s')
        self.assertEqual(
            api()["msg"], '准备失败（query official API: invalid plugin info: '
            '"oops"），5 秒后重试（第 1 次）')

        second = d.wait_for_line(r"\(attempt 2\)", timeout=10)
        t2 = time.monotonic()
        self.assertTrue(second.string.endswith(", retry in 30s"),
                        second.string)
        self.assertGreater(t2 - t1, 4.5)
        self.assertIn("30 秒后重试（第 2 次）", api()["msg"])

        self.vendor.serve_package()
        self.wait_msg("running", timeout=40)
        self.assertGreater(time.monotonic() - t2, 29)
        self.assertEqual(d.count_lines(r"ensurePlugin failed"), 2)
        self.assertTrue(api()["running"])


if __name__ == "__main__":
    harness.main()
