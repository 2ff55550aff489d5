#!/usr/bin/env bash
# Makes the mock back end's sample pictures (run once; the files are checked in): small JPEGs of
# 640×360, each named by the SHA-256 of its bytes as the film folders name theirs.
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/src/mock/pictures"
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Dusk over water, a cold morning, neon at night, greens; then a few stills for the scenes.
sources=(
  "gradients=s=640x360:c0=0x0b1d3a:c1=0xe07a3f:c2=0x2a4a6b:n=3:type=linear:seed=11"
  "gradients=s=640x360:c0=0xd8e4ee:c1=0x6d8aa3:c2=0x23384d:n=3:type=radial:seed=5"
  "gradients=s=640x360:c0=0x12002a:c1=0xff2e88:c2=0x00c2d1:n=3:type=circular:seed=8"
  "gradients=s=640x360:c0=0x1f3b1a:c1=0x8fbf5a:c2=0xe9dd9b:n=3:type=spiral:seed=3"
  "gradients=s=640x360:c0=0x101010:c1=0xc9a66b:c2=0x4e6e58:n=3:type=circular:seed=17"
  "gradients=s=640x360:c0=0x3a1f0b:c1=0xf2c14e:n=2:type=linear:seed=21"
  "gradients=s=640x360:c0=0x0e2f44:c1=0x7fd1c8:c2=0xf5f0e1:n=3:type=radial:seed=13"
  "gradients=s=640x360:c0=0x2b0f3a:c1=0x9b5de5:c2=0xf15bb5:n=3:type=linear:seed=2"
)
rm -f "$out"/*.jpg
for i in "${!sources[@]}"; do
  ffmpeg -hide_banner -loglevel error -f lavfi -i "${sources[$i]}" -frames:v 1 -q:v 6 -y "$tmp/$i.jpg"
  hash=$(sha256sum "$tmp/$i.jpg" | cut -c1-64)
  mv "$tmp/$i.jpg" "$out/$hash.jpg"
done
ls -l "$out"
