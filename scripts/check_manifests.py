"""The package managers' manifests of a release, checked: each valid under its published
schema (tests/data/schemas), naming the release's files by their SHA-256, and winget's the
MSI's product and upgrade codes.

Usage: check_manifests.py DIST VERSION PRODUCT_CODE UPGRADE_CODE
"""
import hashlib
import json
import os
import sys

import jsonschema
import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMAS = os.path.join(HERE, "..", "tests", "data", "schemas")


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def schema(name):
    with open(os.path.join(SCHEMAS, name), encoding="utf-8") as f:
        return json.load(f)


def valid(document, schema_name, what):
    validator = jsonschema.Draft7Validator(schema(schema_name), format_checker=jsonschema.FormatChecker())
    errors = sorted(validator.iter_errors(document), key=lambda e: list(e.path))
    if errors:
        fail(f"{what} is not valid under {schema_name}: " + "; ".join(e.message for e in errors))


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    dist, version, product_code, upgrade_code = sys.argv[1:5]
    zip_name, msi_name = f"env-encryptor-{version}-windows-x86_64.zip", f"env-encryptor-{version}-x64.msi"
    with open(os.path.join(dist, "env-encryptor.json"), encoding="utf-8") as f:
        scoop = json.load(f)
    valid(scoop, "scoop.schema.json", "the Scoop manifest")
    if scoop["version"] != version or scoop["hash"] != sha256(os.path.join(dist, zip_name)):
        fail("the Scoop manifest names another version or another zip")
    if not scoop["url"].endswith("/" + zip_name) or scoop["extract_dir"] != zip_name[:-4]:
        fail("the Scoop manifest names another file or folder")
    identifier = "EnvEncryptor.EnvEncryptor"
    kinds = {"": "manifest.version.1.6.0.json", ".installer": "manifest.installer.1.6.0.json",
             ".locale.en-US": "manifest.defaultLocale.1.6.0.json"}
    for kind, schema_name in kinds.items():
        with open(os.path.join(dist, f"{identifier}{kind}.yaml"), encoding="utf-8") as f:
            manifest = yaml.safe_load(f)
        valid(manifest, schema_name, f"the winget manifest {identifier}{kind}.yaml")
        if manifest["PackageIdentifier"] != identifier or manifest["PackageVersion"] != version:
            fail(f"the winget manifest {identifier}{kind}.yaml names another package")
        if kind == ".installer":
            installer = manifest["Installers"][0]
            if installer["InstallerSha256"].lower() != sha256(os.path.join(dist, msi_name)):
                fail("the winget installer manifest names another MSI")
            if not installer["InstallerUrl"].endswith("/" + msi_name) or installer["ProductCode"] != product_code:
                fail("the winget installer manifest names another file or product")
            entry = manifest["AppsAndFeaturesEntries"][0]
            if entry["ProductCode"] != product_code or entry["UpgradeCode"] != upgrade_code:
                fail("the winget installer manifest names other codes than the MSI's")
            if (manifest["InstallerType"], manifest["Scope"], installer["Architecture"]) != ("msi", "machine", "x64"):
                fail("the winget installer manifest is not a per-machine x64 MSI")
    print("manifests checked: valid under the published schemas, naming the release's files and codes")


main()
