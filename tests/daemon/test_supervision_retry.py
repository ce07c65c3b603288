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

        # The second attempt shows in msg; its line is left out of the run
        # log, which gets one line when a failure starts, at most one every
        # five minutes while it lasts, and one when it ends.
        wait_until(lambda: "30 秒后重试（第 2 次）" in api()["msg"], 10,
                   "the second attempt", interval=0.02)
        t2 = time.monotonic()
        self.assertGreater(t2 - t1, 4.5)

        self.vendor.serve_package()
        self.wait_msg("running", timeout=40)
        self.assertGreater(time.monotonic() - t2, 29)
        self.assertEqual(d.count_lines(r"ensurePlugin failed"), 1)
        self.assertEqual(d.count_lines(
            r"^kelod: keloplugin package ready after 2 failures in 3\ds$"), 1)
        self.assertTrue(api()["running"])


if __name__ == "__main__":
    harness.main()
