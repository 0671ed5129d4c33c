#!/usr/bin/env python3
"""The link check against a small tree of documents with known good and broken links."""
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_doc_links  # noqa: E402

README = """\
# Top

See [the guide](docs/guide.md#post-apidevicesnameplay), [again](docs/guide.md#usage-1),
[its folder](docs/) and [here](#top). ![shot](pic.png "a title")
[gone](docs/missing.md) and [no such part](docs/guide.md#nowhere), `[in code](nowhere.md)`.
[web](https://example.org/x.md) [mail](mailto:a@example.org)

```sh
echo "[in a block](nowhere.md)"
```

[ref]: docs/guide.md#usage
[badref]: docs/other.md
"""

GUIDE = """\
# Guide

## Usage
## Usage
### `POST /api/devices/{name}/play`

Back [up](../README.md#top), [out](../../outside.md).
"""


class CheckDocLinks(unittest.TestCase):
    def test_names_each_broken_link_and_no_other(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "docs"))
            for name, text in (("README.md", README), ("docs/guide.md", GUIDE), ("pic.png", "")):
                with open(os.path.join(root, name), "w") as f:
                    f.write(text)
            broken = check_doc_links.check_files(root, list(check_doc_links.walk(root)))
        real = os.path.realpath(root)
        self.assertEqual(broken, [
            "README.md:5: docs/missing.md: no such file",
            "README.md:5: docs/guide.md#nowhere: docs/guide.md has no heading with the anchor #nowhere",
            "README.md:13: docs/other.md: no such file",
            f"docs/guide.md:7: ../../outside.md: leads out of {real}",
        ])

    def test_slug_as_github_makes_it(self):
        for heading, anchor in (("Browsers: origins and Host", "browsers-origins-and-host"),
                                ("`GET /api/devices`", "get-apidevices"),
                                ("Several machines, and a clustered broker", "several-machines-and-a-clustered-broker"),
                                ("The page and TLS", "the-page-and-tls")):
            self.assertEqual(check_doc_links.slug(heading), anchor)


if __name__ == "__main__":
    unittest.main()
