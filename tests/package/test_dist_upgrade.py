# SPDX-License-Identifier: Apache-2.0
"""A board of the first release with the package installed from the
repository (package_repo), its service enabled and its parameters edited,
upgraded to the last release as an operator does it: every apt source,
the repository's deb822 one included, moved to the next release, then
apt-get dist-upgrade, which takes that release's build of the package along.
piuparts' upgrade test between releases (${TARNVALE_UPGRADE_FROM} to
${TARNVALE_UPGRADE_TO}) does it in a clean chroot of ${TARNVALE_TESTBED},
the later release's piuparts, which knows what that release's packages
leave behind once purged; its custom scripts play the operator and check,
after the upgrade, the package's version, the enablement and the admin's
values."""

import os
import subprocess

import releases

REPO_DIR = os.environ["TARNVALE_REPO_DIR"]
SOURCE_DIR = os.environ["TARNVALE_SOURCE_DIR"]
TESTBED = os.environ["TARNVALE_TESTBED"]
FROM_RELEASE = os.environ["TARNVALE_UPGRADE_FROM"]
TO_RELEASE = os.environ["TARNVALE_UPGRADE_TO"]


def run(command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


VERSION = run([os.path.join(SOURCE_DIR, "tools", "changelog"), "--version"]).strip()
PARAMS = "/etc/tarn-vale/tarn-vale-params.ini"
WANTS_LINK = "/etc/systemd/system/multi-user.target.wants/tarnvale.service"
KEPT = "tarnvale: kept across the upgrade"
# Left by the operator's step for the check after the upgrade, with the
# sample as it was: the reference chroot, upgraded without the package, has
# none. The check puts the sample back, so that piuparts' own check of the
# package's files (debsums) holds as in every other run.
MARK = "/var/tmp/tarnvale-operator"

SCRIPTS = {
    # The board's source (debian/README.Debian), in the reference chroot too.
    "post_chroot_unpack_tarnvale_source": """#!/bin/sh
set -e
mkdir -p /etc/apt/keyrings
cp {repo}/tarnvale-archive-keyring.gpg /etc/apt/keyrings/tarnvale-archive-keyring.gpg
cat >/etc/apt/sources.list.d/tarnvale.sources <<EOF
Types: deb
URIs: file:{repo}
Suites: {release}
Components: main
Signed-By: /etc/apt/keyrings/tarnvale-archive-keyring.gpg
EOF
""",
    "post_install_tarnvale_operator": """#!/bin/sh
set -e
[ "$PIUPARTS_TEST" = distupgrade ] && [ "$PIUPARTS_PHASE" = install ] || exit 0
mkdir {mark}
cp {params} {mark}/
sed -i 's/^ap_aging_threshold = .*/ap_aging_threshold = 85/' {params}
# What systemctl enable makes of the unit's WantedBy=multi-user.target; the
# chroot has no systemd.
mkdir -p "$(dirname {wants})"
ln -s "$(dpkg -L tarnvale | grep '/tarnvale.service$')" {wants}
""",
    "pre_distupgrade_tarnvale_source": """#!/bin/sh
set -e
sed -i "s/^Suites: .*/Suites: $PIUPARTS_DISTRIBUTION_NEXT/" /etc/apt/sources.list.d/tarnvale.sources
""",
    "post_distupgrade_tarnvale_kept": """#!/bin/sh
set -e
[ -d {mark} ] || exit 0
version=$(dpkg-query -W -f '${{db:Status-Abbrev}}${{Version}}' tarnvale)
[ "$version" = "ii {version}" ] || {{ echo "tarnvale after the upgrade: $version"; exit 1; }}
grep -qx 'ap_aging_threshold = 85' {params} || {{ echo "the admin's value is gone:"; cat {params}; exit 1; }}
[ -L {wants} ] || {{ echo "the service is no longer enabled"; exit 1; }}
echo "{kept}: $version"
cp {mark}/$(basename {params}) {params}
rm -r {mark}
""",
}


def test_dist_upgrade_keeps_the_enablement_and_the_admins_values(tmp_path):
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    for name, text in SCRIPTS.items():
        path = scripts / name
        path.write_text(text.format(repo=REPO_DIR, release=FROM_RELEASE, params=PARAMS, wants=WANTS_LINK, mark=MARK,
                                    kept=KEPT, version="%s~deb%su1" % (VERSION, releases.value(TO_RELEASE, "number"))))
        path.chmod(0o755)
    command = ["piuparts", "--basetgz", TESTBED, "--distribution", FROM_RELEASE, "--distribution", TO_RELEASE,
               "--mirror", "http://deb.debian.org/debian", "--bindmount", REPO_DIR, "--scriptsdir", str(scripts),
               "--tmpdir", str(tmp_path), "--apt", "tarnvale"]
    # Whatever piuparts mounts stays in a namespace of its own.
    result = subprocess.run(["unshare", "--mount", "--propagation", "private"] + command,
                            capture_output=True, text=True)
    output = result.stdout + result.stderr
    assert result.returncode == 0, output[-12000:]
    assert KEPT in output, output[-12000:]
