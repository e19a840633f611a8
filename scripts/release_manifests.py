"""The package managers' manifests of a release: Scoop's (the zip) and winget's three (the
MSI), beside the release's files, naming them at RELEASE_URL_BASE with their SHA-256.

Usage: release_manifests.py DIST VERSION URL_BASE PACKAGE_IDENTIFIER PUBLISHER HOMEPAGE
       PRODUCT_CODE UPGRADE_CODE
"""
import hashlib
import json
import os
import sys

DESCRIPTION = "Encrypts a service's env file for deployment, and reads it back"


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def quoted(value):
    """A YAML scalar in single quotes (every value is a string)."""
    return "'" + value.replace("'", "''") + "'"


def yaml(pairs, indent=""):
    lines = []
    for key, value in pairs:
        if isinstance(value, list):
            lines.append(f"{indent}{key}:")
            for item in value:
                first = True
                for k, v in item:
                    lines.append(f"{indent}{'- ' if first else '  '}{k}: {quoted(v)}")
                    first = False
        else:
            lines.append(f"{indent}{key}: {quoted(value)}")
    return "# Made by scripts/release.sh.\n" + "\n".join(lines) + "\n"


def main():
    dist, version, base, identifier, publisher, homepage, product_code, upgrade_code = sys.argv[1:9]
    base = base.rstrip("/")
    folder = f"env-encryptor-{version}-windows-x86_64"
    zip_name, msi_name = f"{folder}.zip", f"env-encryptor-{version}-x64.msi"
    scoop = {
        "version": version,
        "description": DESCRIPTION,
        "homepage": homepage,
        "license": "MIT",
        "url": f"{base}/{zip_name}",
        "hash": sha256(os.path.join(dist, zip_name)),
        "extract_dir": folder,
        "bin": ["bin\\env-encryptor.exe", "bin\\env-decryptor.exe", "bin\\env-editor.exe"],
    }
    with open(os.path.join(dist, "env-encryptor.json"), "w", newline="\n") as f:
        f.write(json.dumps(scoop, indent=4) + "\n")
    common = [("PackageIdentifier", identifier), ("PackageVersion", version)]
    files = {
        f"{identifier}.yaml": common + [("DefaultLocale", "en-US"), ("ManifestType", "version"),
                                        ("ManifestVersion", "1.6.0")],
        f"{identifier}.installer.yaml": common + [
            ("InstallerType", "msi"),
            ("Scope", "machine"),
            ("UpgradeBehavior", "install"),
            ("Installers", [[("Architecture", "x64"), ("InstallerUrl", f"{base}/{msi_name}"),
                             ("InstallerSha256", sha256(os.path.join(dist, msi_name)).upper()),
                             ("ProductCode", product_code)]]),
            ("AppsAndFeaturesEntries", [[("ProductCode", product_code), ("UpgradeCode", upgrade_code)]]),
            ("ManifestType", "installer"),
            ("ManifestVersion", "1.6.0"),
        ],
        f"{identifier}.locale.en-US.yaml": common + [
            ("PackageLocale", "en-US"), ("Publisher", publisher), ("PackageName", "env-encryptor"),
            ("PackageUrl", homepage), ("License", "MIT"), ("ShortDescription", DESCRIPTION),
            ("ManifestType", "defaultLocale"), ("ManifestVersion", "1.6.0"),
        ],
    }
    for name, pairs in files.items():
        with open(os.path.join(dist, name), "w", newline="\n") as f:
            f.write(yaml(pairs))


main()
