#!/bin/sh
# Renders the ten equipment pictures web/public/assets/equipment/<kind>.png
# from each kind's own symbol, 256 x 256 RGBA on a transparent background.
# The PNGs are committed; run this again only after changing a symbol.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
symbols="$root/web/public/assets/symbols"
out="$root/web/public/assets/equipment"

if ! command -v rsvg-convert >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get install -y --no-install-recommends librsvg2-bin
  else
    sudo apt-get install -y --no-install-recommends librsvg2-bin
  fi
fi

mkdir -p "$out"
while read -r kind name; do
  rsvg-convert --width 256 --height 256 --keep-aspect-ratio --format png \
    --output "$out/$kind.png" "$symbols/$name.svg"
done <<'LIST'
cnc 数控机床
conveyor 皮带输送机
filter 过滤器
press 液压机
pump 离心泵
robot 工业机器人
station 装配工位
tank 立式储罐
tester 检测工作站
valve 调节阀
LIST
