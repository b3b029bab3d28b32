#!/usr/bin/env python3
"""Writes the built-in symbol set: web/public/assets/symbols/index.json and one
SVG per index entry. The drawings are plain equipment outlines in one grey
palette (colour is left to the state the console draws around them), on a
96 x 96 view box with a margin of at least 4.

Run from anywhere: python3 tools/symbols/make_symbols.py
Path data uses absolute M, L, H, V, Q, C and Z only, so every number pair in it
is a point inside the drawing.
"""

import json
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUT = ROOT / "web" / "public" / "assets" / "symbols"

O = "#595959"  # outline
B = "#b3b3b3"  # body
S = "#8c8c8c"  # shade
D = "#d9d9d9"  # detail
N = "none"

SOURCE = "插件自绘设备符号（可随插件分发）"

# name, kind (None for most), match words; the order is the search order.
INDEX = [
    ("光伏阵列", None, ["光伏", "组件", "方阵", "PV"]),
    ("直流汇流箱", None, ["汇流箱", "直流汇流"]),
    ("逆变器", None, ["逆变器", "逆变", "INV"]),
    ("储能电池舱", None, ["储能", "电池舱", "集装箱电池"]),
    ("狭缝涂布机", None, ["涂布"]),
    ("双辊辊压机", None, ["辊压", "轧机"]),
    ("化成分容柜", None, ["化成", "分容", "充放电柜"]),
    ("反渗透机组", None, ["反渗透", "RO", "超纯水", "纯化水"]),
    ("EDI电去离子", None, ["EDI", "电去离子", "精抛"]),
    ("多效蒸馏水机", None, ["多效蒸馏", "蒸馏水", "WFI"]),
    ("层析纯化柱", None, ["层析", "色谱", "纯化柱"]),
    ("碟片离心机", None, ["离心机", "碟片分离"]),
    ("UHT杀菌机组", None, ["UHT", "杀菌", "巴氏"]),
    ("碳酸化混合机", None, ["碳酸化", "混合机", "调配"]),
    ("旋转吹瓶机", None, ["吹瓶"]),
    ("工业干燥窑", None, ["干燥窑", "烘干窑", "窑室"]),
    ("板式换热器", None, ["板式换热", "板换"]),
    ("活性炭吸附箱", None, ["活性炭", "吸附"]),
    ("卧式加工中心", None, ["卧加", "卧式加工"]),
    ("立式加工中心", None, ["立加", "立式加工"]),
    ("滚齿机", None, ["滚齿", "插齿"]),
    ("磨齿机", None, ["磨齿"]),
    ("车铣复合", None, ["车铣", "车削", "车床"]),
    ("拧紧站", None, ["扭矩", "拧紧"]),
    ("模组焊接检测", None, ["焊检", "模组焊", "激光焊", "汇流排焊"]),
    ("液冷板预装", None, ["冷却预装", "液冷板"]),
    ("入箱合装", None, ["入箱", "合装", "上箱"]),
    ("气密检测", None, ["气密", "检漏", "盖板"]),
    ("EOL 测试", None, ["EOL", "电性能", "下线测试", "耐压"]),
    ("离心风机", "fan", ["风机", "引风", "鼓风", "排风"]),
    ("卧式锅炉", "boiler", ["锅炉", "蒸汽发生"]),
    ("冷却塔", "tower", ["冷却塔", "凉水塔"]),
    ("冷水机组", "chiller", ["冷水机", "冷冻机", "制冷机组"]),
    ("管壳式换热器", "heat_exchanger", ["列管", "管壳", "冷凝器", "再沸", "换热器"]),
    ("料仓", "silo", ["料仓", "原煤仓", "粉仓", "筒仓"]),
    ("油浸变压器", "transformer", ["变压器"]),
    ("螺杆空压机", "compressor", ["空压机", "压缩机"]),
    ("反应釜", None, ["反应釜", "反应器", "聚合釜", "搅拌釜", "发酵罐"]),
    ("喷淋洗涤塔", None, ["喷淋塔", "吸收塔", "洗涤塔", "脱硫塔"]),
    ("精馏塔", None, ["精馏", "蒸馏", "分馏"]),
    ("机械格栅", None, ["格栅"]),
    ("板框压滤机", None, ["压滤", "板框"]),
    ("隧道窑", None, ["窑", "预热带", "烧成带", "冷却带", "急冷", "缓冷", "回流焊", "波峰焊", "隧道炉"]),
    ("立式烘箱", None, ["烤箱", "烘箱", "固化炉"]),
    ("卧式储罐", None, ["卧式罐", "储气罐", "缓冲罐", "汇管", "总管", "稳压"]),
    ("电加热器", None, ["加热器", "电加热"]),
    ("仪表", None, ["流量计", "计量", "仪表", "电表", "检测仪"]),
    ("数控机床", "cnc", ["机床", "加工中心", "车床", "铣床", "磨床"]),
    ("液压机", "press", ["压机", "压装", "冲压", "压紧", "印刷机"]),
    ("注塑机", "injection", ["注塑", "压铸"]),
    ("开关柜", "breaker", ["开关柜", "汇流柜", "断路器", "配电"]),
    ("斗式提升机", None, ["斗提", "斗式提升"]),
    ("振动筛", None, ["振动筛", "筛分"]),
    ("颚式破碎机", None, ["破碎"]),
    ("旋转灌装机", None, ["灌装"]),
    ("码垛工作站", None, ["码垛"]),
    ("装箱机", None, ["装箱", "封箱", "包装机"]),
    ("RTO 焚烧炉", None, ["RTO", "焚烧", "蓄热"]),
    ("贴片插件机", None, ["贴片", "插件机", "插装"]),
    ("绕线机", None, ["绕线"]),
    ("放卷机", None, ["放卷", "收卷", "退卷"]),
    ("模切机", None, ["模切", "冲切", "分切"]),
    ("动态称重机", None, ["称重", "检重"]),
    ("加药装置", None, ["加药", "投药", "计量泵组"]),
    ("控制柜", "cabinet", ["控制柜", "配电柜", "电池簇", "PCS", "变流器", "激光器"]),
    ("电机", None, ["电机", "马达"]),
    ("混凝土水池", None, ["池", "渠"]),
    ("离心泵", "pump", ["泵"]),
    ("立式储罐", "tank", ["储罐", "水箱", "罐"]),
    ("调节阀", "valve", ["阀"]),
    ("过滤器", "filter", ["过滤", "滤器", "除雾"]),
    ("皮带输送机", "conveyor", ["输送", "皮带", "上料", "下料", "上板", "下板", "上件", "下件"]),
    ("工业机器人", "robot", ["机器人", "机械手", "焊接", "涂胶"]),
    ("检测工作站", "tester", ["检测", "测试", "AOI", "SPI", "检验", "检选"]),
    ("装配工位", "station", ["工位", "拧紧", "装配", "工作站"]),
]


# --- primitives ---------------------------------------------------------------


def n(v):
    s = f"{v:.2f}".rstrip("0").rstrip(".")
    return "0" if s == "-0" else s


def style(fill, stroke, sw):
    out = ""
    if fill is not None:
        out += f' fill="{fill}"'
    if stroke is not None:
        out += f' stroke="{stroke}"'
    if sw is not None:
        out += f' stroke-width="{n(sw)}"'
    return out


def rect(x, y, w, h, fill=B, rx=0, stroke=None, sw=None):
    r = f' rx="{n(rx)}"' if rx else ""
    return f'<rect x="{n(x)}" y="{n(y)}" width="{n(w)}" height="{n(h)}"{r}{style(fill, stroke, sw)}/>'


def circle(cx, cy, r, fill=B, stroke=None, sw=None):
    return f'<circle cx="{n(cx)}" cy="{n(cy)}" r="{n(r)}"{style(fill, stroke, sw)}/>'


def ellipse(cx, cy, rx, ry, fill=B, stroke=None, sw=None):
    return f'<ellipse cx="{n(cx)}" cy="{n(cy)}" rx="{n(rx)}" ry="{n(ry)}"{style(fill, stroke, sw)}/>'


def line(x1, y1, x2, y2, sw=1.5, stroke=None):
    return f'<line x1="{n(x1)}" y1="{n(y1)}" x2="{n(x2)}" y2="{n(y2)}"{style(None, stroke, sw)}/>'


def pts(points):
    return " ".join(f"{n(x)},{n(y)}" for x, y in points)


def polygon(points, fill=B, stroke=None, sw=None):
    return f'<polygon points="{pts(points)}"{style(fill, stroke, sw)}/>'


def polyline(points, sw=2, stroke=None):
    return f'<polyline points="{pts(points)}"{style(N, stroke, sw)}/>'


def path(d, fill=B, stroke=None, sw=None):
    return f'<path d="{d}"{style(fill, stroke, sw)}/>'


def lines(segments, sw=1.5, stroke=None):
    return [line(*s, sw=sw, stroke=stroke) for s in segments]


# --- building blocks ------------------------------------------------------------


def base(x, y, w, h=4):
    return rect(x, y, w, h, fill=S)


def vessel_v(x, y, w, h, fill=B):
    """A vertical vessel with domed heads; (x, y) is the top of the upper head."""
    d = w * 0.28
    r = x + w
    return path(
        f"M{n(x)} {n(y + d)} Q{n(x)} {n(y)} {n(x + w / 2)} {n(y)} Q{n(r)} {n(y)} {n(r)} {n(y + d)} "
        f"V{n(y + h - d)} Q{n(r)} {n(y + h)} {n(x + w / 2)} {n(y + h)} "
        f"Q{n(x)} {n(y + h)} {n(x)} {n(y + h - d)} Z",
        fill,
    )


def vessel_h(x, y, w, h, fill=B):
    """A horizontal vessel with domed ends; (x, y) is the left end's top."""
    d = h * 0.3
    b = y + h
    return path(
        f"M{n(x + d)} {n(y)} H{n(x + w - d)} Q{n(x + w)} {n(y)} {n(x + w)} {n(y + h / 2)} "
        f"Q{n(x + w)} {n(b)} {n(x + w - d)} {n(b)} H{n(x + d)} "
        f"Q{n(x)} {n(b)} {n(x)} {n(y + h / 2)} Q{n(x)} {n(y)} {n(x + d)} {n(y)} Z",
        fill,
    )


def motor(x, y, w=16, h=10):
    out = [rect(x, y, w, h, rx=1.5)]
    for i in range(1, 4):
        xx = x + w * i / 4
        out.append(line(xx, y + 2, xx, y + h - 2, stroke=S))
    return out


def cabinet(x, y, w, h, doors=1):
    out = [rect(x, y, w, h, rx=1)]
    for i in range(1, doors):
        xx = x + w * i / doors
        out.append(line(xx, y, xx, y + h, sw=2))
    return out


def roller(cx, cy, r):
    return [circle(cx, cy, r, fill=D), circle(cx, cy, r * 0.3, fill=S, sw=1.5)]


def bottle(x, y, s=1.0, fill=D):
    # Neck then shoulders then body, s scales a 6 x 14 outline.
    p = [(x + 2 * s, y), (x + 4 * s, y), (x + 4 * s, y + 3 * s), (x + 6 * s, y + 5 * s),
         (x + 6 * s, y + 14 * s), (x, y + 14 * s), (x, y + 5 * s), (x + 2 * s, y + 3 * s)]
    return polygon(p, fill=fill, sw=1.5)


def gear(cx, cy, r, teeth=10, fill=B):
    import math
    p = []
    for i in range(teeth * 2):
        a = math.pi * i / teeth
        rr = r if i % 2 == 0 else r * 0.82
        a1 = a - math.pi / teeth / 2.4
        a2 = a + math.pi / teeth / 2.4
        p.append((cx + rr * math.cos(a1), cy + rr * math.sin(a1)))
        p.append((cx + rr * math.cos(a2), cy + rr * math.sin(a2)))
    return [polygon(p, fill=fill), circle(cx, cy, r * 0.3, fill=D, sw=1.5)]


def bar(x1, y1, x2, y2, w, fill=B):
    """A straight arm of width w from one joint to the next."""
    import math
    dx, dy = x2 - x1, y2 - y1
    k = w / 2 / math.hypot(dx, dy)
    ox, oy = -dy * k, dx * k
    return polygon([(x1 + ox, y1 + oy), (x2 + ox, y2 + oy), (x2 - ox, y2 - oy), (x1 - ox, y1 - oy)], fill=fill)


def nozzle_v(x, y, h=6, w=6):
    return rect(x - w / 2, y, w, h, fill=S)


def arrow_down(x, y1, y2):
    return [line(x, y1, x, y2 - 4), polygon([(x - 3, y2 - 5), (x + 3, y2 - 5), (x, y2)], fill=O, sw=1.5)]


# --- drawings -----------------------------------------------------------------

DRAW = {}


def draws(name):
    def wrap(fn):
        DRAW[name] = fn
        return fn
    return wrap


@draws("光伏阵列")
def _():
    out = [polygon([(18, 24), (90, 24), (78, 60), (6, 60)])]
    for t in (1 / 3, 2 / 3):
        y = 24 + 36 * t
        out.append(line(18 - 12 * t, y, 90 - 12 * t, y, stroke=D))
    for i in range(1, 4):
        xt = 18 + 72 * i / 4
        out.append(line(xt, 24, xt - 12, 60, stroke=D))
    out += [line(30, 60, 30, 82, sw=2), line(66, 60, 66, 82, sw=2), line(48, 60, 48, 76, sw=2),
            base(20, 82, 56)]
    return out


@draws("直流汇流箱")
def _():
    out = [line(x, 8, x, 22) for x in (26, 38, 50, 62, 74)]
    out += cabinet(18, 22, 64, 52)
    out += [rect(x - 3, 30, 6, 12, fill=D, sw=1.5) for x in (26, 38, 50, 62, 74)]
    out += [line(24, 52, 76, 52, sw=2), line(50, 52, 50, 64, sw=2), line(50, 74, 50, 88, sw=2)]
    return out


@draws("逆变器")
def _():
    return cabinet(14, 12, 68, 72) + [
        line(14, 84, 82, 12, sw=1.5),
        line(22, 26, 42, 26, sw=2), line(22, 32, 28, 32, sw=2), line(32, 32, 36, 32, sw=2),
        line(40, 32, 42, 32, sw=2),
        path("M52 68 C56 58 60 58 63 68 C66 78 70 78 74 68", fill=N, sw=2),
    ]


@draws("储能电池舱")
def _():
    out = [rect(6, 24, 84, 50, rx=1)]
    out += [line(x, 24, x, 74, stroke=S) for x in range(14, 90, 8)]
    out += [rect(36, 36, 24, 24, fill=D, sw=1.5), rect(44, 32, 8, 4, fill=S, sw=1.5),
            line(42, 48, 54, 48, sw=2), line(48, 42, 48, 54, sw=2), base(10, 74, 76)]
    return out


@draws("狭缝涂布机")
def _():
    return [rect(42, 10, 48, 34, rx=2, fill=D), *lines([(50, 18, 82, 18), (50, 26, 82, 26), (50, 34, 82, 34)],
                                                       stroke=S),
            *roller(20, 60, 14),
            polygon([(26, 30), (40, 30), (37, 42), (29, 42)], fill=S),
            polyline([(6, 74), (20, 74)], sw=2),
            polyline([(34, 60), (44, 44), (90, 44)], sw=2),
            base(8, 84, 26)]


@draws("双辊辊压机")
def _():
    return [rect(14, 10, 8, 76, fill=S), rect(74, 10, 8, 76, fill=S),
            *roller(48, 32, 16), *roller(48, 64, 16),
            line(6, 48, 90, 48, sw=2), rect(14, 8, 68, 4, fill=S)]


@draws("化成分容柜")
def _():
    out = cabinet(12, 8, 72, 80)
    for r in range(4):
        for c in range(3):
            out.append(rect(18 + c * 22, 14 + r * 18, 16, 12, fill=D, sw=1.5))
    return out


@draws("反渗透机组")
def _():
    out = [vessel_h(10, 14 + i * 16, 60, 10) for i in range(3)]
    out += [line(76, 19, 76, 51, sw=2), line(70, 19, 76, 19, sw=2), line(70, 35, 76, 35, sw=2),
            line(70, 51, 76, 51, sw=2)]
    out += [circle(28, 72, 9), polyline([(28, 63), (36, 63), (36, 60)], sw=2),
            rect(50, 64, 30, 14, rx=1, fill=D), base(8, 84, 80)]
    return out


@draws("EDI电去离子")
def _():
    out = [rect(12, 16, 10, 64, fill=S), rect(74, 16, 10, 64, fill=S), rect(22, 20, 52, 56)]
    out += [line(x, 20, x, 76, stroke=S) for x in range(28, 74, 6)]
    out += [line(17, 8, 17, 16, sw=2), line(79, 80, 79, 88, sw=2), line(10, 48, 12, 48, sw=2)]
    return out


@draws("多效蒸馏水机")
def _():
    out = []
    for i, x in enumerate((8, 34, 60)):
        out.append(vessel_v(x, 12, 20, 64))
        out.append(line(x + 4, 40, x + 16, 40, stroke=D))
    out += [polyline([(28, 20), (31, 20), (31, 60), (34, 60)], sw=1.5),
            polyline([(54, 20), (57, 20), (57, 60), (60, 60)], sw=1.5), base(6, 80, 84)]
    return out


@draws("层析纯化柱")
def _():
    out = [rect(34, 8, 28, 8, fill=S), rect(38, 16, 20, 64, fill=D), rect(34, 80, 28, 8, fill=S),
           rect(38, 32, 20, 40, fill=B, sw=1.5)]
    out += [line(38, y, 58, y - 6, stroke=S) for y in range(40, 74, 8)]
    out += [line(48, 5, 48, 8, sw=2), line(48, 88, 48, 91, sw=2)]
    return out


@draws("碟片离心机")
def _():
    return [polygon([(22, 18), (74, 18), (62, 52), (34, 52)]),
            *lines([(28, 26, 68, 26), (30, 34, 66, 34), (33, 42, 63, 42)], stroke=S),
            rect(40, 8, 16, 10, fill=D), rect(30, 52, 36, 12, fill=S),
            *motor(38, 64, 20, 12), base(14, 80, 68)]


@draws("UHT杀菌机组")
def _():
    return [rect(8, 12, 40, 56, rx=1), *lines([(14, y, 42, y) for y in range(20, 64, 8)], stroke=S),
            polyline([(48, 24), (58, 24), (58, 32), (86, 32), (86, 40), (58, 40), (58, 48),
                      (86, 48), (86, 56), (58, 56)], sw=2),
            circle(70, 72, 8), base(6, 82, 84)]


@draws("碳酸化混合机")
def _():
    return [vessel_v(26, 10, 44, 64), line(48, 6, 48, 40, sw=2),
            polygon([(42, 40), (54, 40), (48, 48)], fill=S), circle(48, 58, 3, fill=D, sw=1.5),
            circle(40, 64, 2, fill=D, sw=1.5), circle(56, 62, 2, fill=D, sw=1.5),
            line(8, 30, 26, 30, sw=2), line(70, 64, 88, 64, sw=2),
            line(34, 74, 30, 88, sw=2), line(62, 74, 66, 88, sw=2)]


@draws("旋转吹瓶机")
def _():
    import math
    out = [circle(48, 48, 38, fill=D), circle(48, 48, 12, fill=S)]
    for i in range(6):
        a = math.pi * 2 * i / 6 - math.pi / 2
        out.append(bottle(48 + 26 * math.cos(a) - 3, 48 + 26 * math.sin(a) - 7, fill=B))
    return out


@draws("工业干燥窑")
def _():
    return [rect(8, 22, 80, 60), *motor(40, 10, 16, 12),
            rect(14, 30, 48, 44, fill=D, sw=1.5),
            *lines([(16, y, 60, y) for y in (38, 46, 54, 62, 70)], stroke=S),
            rect(68, 32, 14, 40, fill=S), circle(78, 52, 2, fill=D, sw=1.5), base(8, 82, 80)]


@draws("板式换热器")
def _():
    out = [rect(8, 16, 10, 64, fill=S), rect(78, 16, 10, 64, fill=S), line(18, 12, 78, 12, sw=2),
           line(18, 84, 78, 84, sw=2)]
    out += [rect(x, 20, 5, 56, fill=B if (x // 5) % 2 else D, sw=1.5) for x in range(20, 76, 5)]
    out += [rect(2 + 4, 26, 2, 8, fill=O), rect(6, 62, 2, 8, fill=O)]
    return out


@draws("活性炭吸附箱")
def _():
    out = [rect(20, 14, 56, 66, rx=1), rect(26, 36, 44, 22, fill=S, sw=1.5)]
    out += [circle(x, y, 1.5, fill=D, sw=1.5) for x in range(31, 68, 7) for y in (42, 50)]
    out += [rect(6, 20, 14, 10, fill=D), rect(76, 64, 14, 10, fill=D),
            line(28, 80, 28, 88, sw=2), line(68, 80, 68, 88, sw=2)]
    return out


@draws("卧式加工中心")
def _():
    return [rect(56, 10, 20, 62), rect(30, 30, 26, 14, fill=D), rect(18, 34, 12, 6, fill=S),
            rect(10, 52, 26, 20, fill=D), rect(12, 48, 22, 4, fill=S),
            rect(6, 72, 84, 12, fill=S), line(66, 16, 66, 66, stroke=D)]


@draws("立式加工中心")
def _():
    return [rect(60, 8, 20, 64), rect(26, 14, 34, 18, fill=D), rect(34, 32, 14, 12, fill=S),
            rect(38, 44, 6, 8, fill=S), rect(16, 58, 50, 8, fill=D), rect(8, 72, 80, 14, fill=S)]


@draws("滚齿机")
def _():
    out = [rect(16, 12, 20, 34, rx=2, fill=D)]
    out += [line(16, y + 6, 36, y, stroke=S) for y in range(16, 46, 6)]
    out += [line(26, 6, 26, 12, sw=2)]
    out += gear(56, 60, 26)
    return out


@draws("磨齿机")
def _():
    return [circle(30, 30, 20, fill=D), circle(30, 30, 6, fill=S, sw=1.5),
            line(30, 10, 30, 50, stroke=S), *gear(62, 64, 24)]


@draws("车铣复合")
def _():
    return [rect(6, 66, 84, 14, fill=S), rect(8, 26, 18, 40), rect(26, 34, 8, 24, fill=D),
            rect(34, 42, 36, 8, fill=D), rect(72, 38, 12, 16, fill=S), rect(44, 12, 14, 16, fill=B),
            rect(49, 28, 4, 10, fill=S), base(6, 80, 84)]


@draws("拧紧站")
def _():
    return [rect(12, 8, 8, 74, fill=S), rect(12, 8, 44, 8, fill=S), rect(40, 16, 16, 30, rx=2),
            rect(45, 46, 6, 12, fill=D), rect(30, 62, 36, 14, fill=D),
            path("M62 30 Q76 30 76 44", fill=N, sw=2), polygon([(72, 44), (80, 44), (76, 50)], fill=O, sw=1.5),
            base(8, 82, 80)]


@draws("模组焊接检测")
def _():
    out = [rect(10, 56, 76, 26)]
    out += [rect(x, 60, 8, 18, fill=D, sw=1.5) for x in range(14, 82, 10)]
    out += [rect(36, 10, 24, 18, fill=S), polygon([(42, 28), (54, 28), (50, 34), (46, 34)], fill=D),
            line(48, 34, 48, 56, sw=1.5, stroke=O), line(8, 14, 36, 14, sw=2)]
    return out


@draws("液冷板预装")
def _():
    return [rect(8, 20, 80, 56, rx=3),
            polyline([(6, 30), (78, 30), (78, 42), (18, 42), (18, 54), (78, 54), (78, 66), (6, 66)], sw=2),
            rect(5, 26, 6, 8, fill=S), rect(5, 62, 6, 8, fill=S)]


@draws("入箱合装")
def _():
    return [polyline([(10, 46), (10, 84), (86, 84), (86, 46)], sw=2), rect(10, 62, 76, 22, fill=B),
            rect(28, 14, 40, 20, fill=D), *lines([(38, 14, 38, 34), (48, 14, 48, 34), (58, 14, 58, 34)],
                                                  stroke=S),
            *arrow_down(48, 36, 56)]


@draws("气密检测")
def _():
    return [rect(10, 40, 60, 42), rect(16, 48, 48, 26, fill=D, sw=1.5), rect(8, 34, 64, 6, fill=S),
            circle(76, 22, 12, fill=D), line(76, 22, 82, 15, sw=2), circle(76, 22, 2, fill=O, sw=1.5),
            line(76, 34, 76, 44, sw=2), line(70, 44, 76, 44, sw=2), base(10, 82, 60)]


@draws("EOL 测试")
def _():
    return [*cabinet(10, 8, 40, 76), rect(16, 14, 28, 20, fill=D, sw=1.5),
            polyline([(19, 28), (25, 22), (31, 26), (41, 18)], sw=1.5),
            *lines([(16, 44, 44, 44), (16, 52, 44, 52), (16, 60, 44, 60)], stroke=S),
            path("M50 40 C66 40 70 52 70 64", fill=N, sw=2), rect(62, 64, 16, 8, fill=S),
            rect(56, 72, 30, 12, fill=D)]


@draws("离心风机")
def _():
    return [path("M48 20 C66 20 78 32 78 50 V68 H48 C32 68 20 56 20 44 C20 30 32 20 48 20 Z"),
            rect(60, 8, 18, 12, fill=D), circle(48, 44, 13, fill=D),
            *lines([(48, 31, 48, 57), (35, 44, 61, 44), (39, 35, 57, 53), (39, 53, 57, 35)], stroke=S),
            line(36, 68, 30, 84, sw=2), line(66, 68, 70, 84, sw=2), base(20, 84, 60)]


@draws("卧式锅炉")
def _():
    return [vessel_h(8, 36, 70, 34), rect(66, 8, 10, 28, fill=S), rect(78, 44, 10, 18, fill=D),
            circle(26, 53, 7, fill=D, sw=1.5), line(40, 40, 40, 66, stroke=S),
            line(18, 70, 18, 82, sw=2), line(64, 70, 64, 82, sw=2), base(10, 82, 66)]


@draws("冷却塔")
def _():
    return [path("M20 14 H76 C66 34 66 56 80 84 H16 C30 56 30 34 20 14 Z"),
            *lines([(26, 70, 70, 70), (27, 62, 69, 62)], stroke=S), ellipse(48, 14, 28, 4, fill=D),
            polyline([(40, 8), (44, 6), (48, 8), (52, 6), (56, 8)], sw=1.5)]


@draws("冷水机组")
def _():
    return [vessel_h(8, 44, 80, 16), vessel_h(8, 64, 80, 16), rect(30, 14, 30, 22, rx=3, fill=D),
            rect(40, 36, 10, 8, fill=S), line(60, 24, 74, 24, sw=2), line(74, 24, 74, 44, sw=2),
            base(10, 84, 76)]


@draws("管壳式换热器")
def _():
    return [vessel_h(6, 34, 84, 28), line(22, 34, 22, 62, sw=2), line(74, 34, 74, 62, sw=2),
            *lines([(22, 41, 74, 41), (22, 48, 74, 48), (22, 55, 74, 55)], stroke=S),
            nozzle_v(34, 26, 8), nozzle_v(62, 62, 8), nozzle_v(12, 26, 8), nozzle_v(84, 62, 8),
            line(30, 70, 30, 80, sw=2), line(66, 70, 66, 80, sw=2), base(22, 80, 52)]


@draws("料仓")
def _():
    return [path("M26 18 Q48 8 70 18 V54 L54 70 H42 L26 54 Z"), line(26, 54, 70, 54, stroke=S),
            rect(42, 70, 12, 8, fill=S), line(28, 56, 22, 88, sw=2), line(68, 56, 74, 88, sw=2),
            line(23, 80, 73, 80, sw=1.5)]


@draws("油浸变压器")
def _():
    return [line(48, 6, 48, 18, sw=2), circle(48, 36, 18, fill=D), circle(48, 60, 18, fill=N),
            line(48, 78, 48, 90, sw=2)]


@draws("螺杆空压机")
def _():
    return [rect(8, 18, 60, 62, rx=2), ellipse(28, 46, 10, 18, fill=D), ellipse(46, 46, 10, 18, fill=D),
            *lines([(20, 38, 36, 54), (38, 38, 54, 54)], stroke=S), vessel_v(72, 26, 16, 54, fill=D),
            line(68, 30, 72, 30, sw=2), base(8, 80, 80)]


@draws("反应釜")
def _():
    return [*motor(40, 6, 16, 9), rect(45, 15, 6, 5, fill=S), vessel_v(20, 20, 56, 60),
            vessel_v(26, 28, 44, 46, fill=D), line(48, 20, 48, 62, sw=2),
            polygon([(36, 62), (60, 62), (56, 68), (40, 68)], fill=S, sw=1.5),
            line(30, 78, 26, 90, sw=2), line(66, 78, 70, 90, sw=2)]


@draws("喷淋洗涤塔")
def _():
    out = [vessel_v(30, 6, 36, 80), line(48, 2 + 4, 48, 20, sw=2), line(34, 20, 62, 20, sw=1.5)]
    out += [polygon([(x - 3, 20), (x + 3, 20), (x, 26)], fill=S, sw=1.5) for x in (38, 48, 58)]
    out += [rect(34, 40, 28, 20, fill=D, sw=1.5), line(34, 40, 62, 60, stroke=S),
            line(62, 40, 34, 60, stroke=S), rect(14, 64, 16, 8, fill=D), rect(66, 10, 16, 8, fill=D)]
    return out


@draws("精馏塔")
def _():
    out = [vessel_v(36, 6, 24, 84)]
    out += [line(36, y, 56, y, stroke=S) for y in range(22, 76, 8)]
    out += [vessel_h(66, 10, 22, 10, fill=D), polyline([(48, 6), (48, 5), (77, 5), (77, 10)], sw=1.5),
            polyline([(77, 20), (77, 26), (60, 26)], sw=1.5), rect(14, 46, 22, 8, fill=D)]
    return out


@draws("机械格栅")
def _():
    out = [polyline([(6, 40), (6, 82), (90, 82), (90, 40)], sw=2), rect(8, 56, 80, 24, fill=D)]
    out += [line(30 + i * 6, 80, 48 + i * 6, 14, sw=1.5) for i in range(5)]
    out += [rect(44, 8, 32, 10, fill=S), *motor(76, 6, 12, 10)]
    return out


@draws("板框压滤机")
def _():
    out = [rect(6, 22, 10, 50, fill=S), rect(80, 22, 10, 50, fill=S), line(16, 26, 80, 26, sw=2),
           line(16, 68, 80, 68, sw=2)]
    out += [rect(x, 30, 4, 34, fill=D if (x // 4) % 2 else B, sw=1.5) for x in range(20, 62, 4)]
    out += [rect(64, 38, 16, 18, fill=B), line(10, 72, 10, 86, sw=2), line(86, 72, 86, 86, sw=2),
            base(6, 86, 84, 4)]
    return out


@draws("隧道窑")
def _():
    out = [path("M6 70 V44 Q6 30 20 30 H76 Q90 30 90 44 V70 Z"), rect(6, 70, 84, 6, fill=S)]
    out += [rect(x, 52, 14, 12, fill=D, sw=1.5) for x in (12, 30, 48, 66)]
    out += [circle(x, 80, 3, fill=D, sw=1.5) for x in (16, 34, 52, 70, 80)]
    out += [polygon([(x - 3, 30), (x + 3, 30), (x, 24)], fill=S, sw=1.5) for x in (36, 48, 60)]
    return out


@draws("立式烘箱")
def _():
    return [*cabinet(18, 6, 60, 80), rect(26, 14, 44, 50, fill=D, sw=1.5),
            *lines([(26, y, 70, y) for y in (26, 38, 50)], stroke=S), rect(66, 36, 4, 12, fill=S),
            circle(30, 74, 3, fill=S, sw=1.5), circle(40, 74, 3, fill=S, sw=1.5), base(18, 86, 60)]


@draws("卧式储罐")
def _():
    return [vessel_h(6, 28, 84, 36), nozzle_v(48, 20, 8), nozzle_v(24, 20, 8),
            polygon([(20, 64), (32, 64), (36, 80), (16, 80)], fill=S),
            polygon([(64, 64), (76, 64), (80, 80), (60, 80)], fill=S), line(10, 80, 86, 80, sw=2)]


@draws("电加热器")
def _():
    return [vessel_h(6, 36, 70, 28), rect(76, 38, 14, 24, fill=S),
            polyline([(14, 50), (20, 42), (28, 58), (36, 42), (44, 58), (52, 42), (60, 58), (66, 50), (76, 50)],
                     sw=1.5),
            nozzle_v(22, 28, 8), nozzle_v(56, 64, 8), line(83, 30, 83, 38, sw=2)]


@draws("仪表")
def _():
    return [circle(48, 40, 26, fill=D), line(22, 40, 74, 40, sw=2), line(48, 66, 48, 86, sw=2),
            line(36, 86, 60, 86, sw=2)]


@draws("数控机床")
def _():
    return [rect(6, 14, 84, 62, rx=3), rect(14, 22, 44, 40, fill=D, sw=1.5),
            rect(34, 28, 8, 14, fill=S, sw=1.5), rect(22, 48, 32, 8, fill=S, sw=1.5),
            rect(64, 22, 20, 28, fill=S), *lines([(68, 56, 80, 56), (68, 62, 80, 62)], stroke=O),
            base(10, 76, 76, 6)]


@draws("液压机")
def _():
    return [rect(12, 8, 72, 14), rect(36, 22, 24, 14, fill=S), rect(44, 36, 8, 10, fill=D),
            rect(30, 46, 36, 8, fill=D), rect(12, 22, 8, 58, fill=S), rect(76, 22, 8, 58, fill=S),
            rect(24, 66, 48, 14, fill=B), base(8, 80, 80, 6)]


@draws("注塑机")
def _():
    return [rect(6, 62, 84, 14, fill=S), rect(8, 36, 30, 26), rect(38, 42, 8, 14, fill=D),
            rect(46, 44, 40, 10, fill=D), polygon([(58, 26), (74, 26), (68, 44), (64, 44)]),
            line(86, 49, 90, 49, sw=2), base(10, 76, 76, 6)]


@draws("开关柜")
def _():
    return [*cabinet(14, 6, 68, 84, doors=2), rect(20, 14, 22, 8, fill=D, sw=1.5),
            line(65, 14, 65, 30, sw=2), rect(59, 30, 12, 12, fill=D), line(65, 42, 65, 58, sw=2),
            circle(24, 34, 3, fill=S, sw=1.5), circle(34, 34, 3, fill=S, sw=1.5),
            rect(20, 48, 22, 30, fill=D, sw=1.5)]


@draws("斗式提升机")
def _():
    out = [rect(34, 8, 28, 80, rx=2), circle(48, 20, 9, fill=D), circle(48, 74, 9, fill=D)]
    out += [rect(38, y, 6, 4, fill=S, sw=1.5) for y in (34, 44, 54)]
    out += [rect(52, y, 6, 4, fill=S, sw=1.5) for y in (38, 48, 58)]
    out += [polygon([(62, 14), (84, 22), (84, 30), (62, 26)], fill=S),
            polygon([(12, 64), (34, 70), (34, 78), (12, 76)], fill=S)]
    return out


@draws("振动筛")
def _():
    return [polygon([(8, 24), (88, 40), (88, 56), (8, 40)]), line(10, 34, 86, 48, stroke=D),
            polyline([(24, 48), (20, 52), (28, 56), (20, 60), (28, 64), (24, 68)], sw=1.5),
            polyline([(72, 58), (68, 62), (76, 66), (68, 70), (76, 74), (72, 76)], sw=1.5),
            rect(14, 68, 20, 6, fill=S), rect(62, 76, 20, 6, fill=S), base(8, 82, 80)]


@draws("颚式破碎机")
def _():
    return [rect(16, 14, 54, 64), polygon([(22, 20), (38, 20), (44, 72), (40, 72)], fill=S),
            polygon([(64, 20), (48, 20), (46, 72), (50, 72)], fill=D), circle(76, 36, 14, fill=D),
            circle(76, 36, 4, fill=S, sw=1.5), base(12, 78, 62, 6)]


@draws("旋转灌装机")
def _():
    import math
    out = [circle(48, 52, 34, fill=D), circle(48, 52, 10, fill=S), rect(44, 8, 8, 10, fill=S)]
    for i in range(8):
        a = math.pi * 2 * i / 8
        out.append(circle(48 + 24 * math.cos(a), 52 + 24 * math.sin(a), 5, fill=B, sw=1.5))
    return out


@draws("码垛工作站")
def _():
    out = [rect(8, 80, 50, 6, fill=S)]
    out += [rect(10 + c * 16, 62 - r * 16, 14, 16, fill=D if (r + c) % 2 else B, sw=1.5)
            for r in range(2) for c in range(3)]
    out += [rect(66, 74, 20, 12, fill=S), bar(76, 74, 76, 40, 6), bar(76, 40, 58, 22, 6), bar(58, 22, 40, 22, 6),
            circle(76, 40, 3, fill=D, sw=1.5), circle(58, 22, 3, fill=D, sw=1.5),
            rect(34, 22, 10, 10, fill=S, sw=1.5)]
    return out


@draws("装箱机")
def _():
    return [polygon([(22, 44), (74, 44), (74, 84), (22, 84)]), polygon([(22, 44), (10, 30), (16, 26), (28, 40)],
                                                                        fill=D),
            polygon([(74, 44), (86, 30), (80, 26), (68, 40)], fill=D),
            bottle(34, 14, 1, fill=D), bottle(48, 14, 1, fill=D), line(48, 56, 48, 84, stroke=S)]


@draws("RTO 焚烧炉")
def _():
    out = [rect(8, 12, 80, 18, rx=4, fill=S)]
    out += [rect(x, 30, 20, 46, fill=B) for x in (10, 38, 66)]
    out += [line(x, y, x + 20, y - 8, stroke=D) for x in (10, 38, 66) for y in (46, 56, 66)]
    out += [polygon([(44, 24), (52, 24), (48, 16)], fill=D, sw=1.5), base(8, 76, 80, 6),
            line(20, 82, 20, 90, sw=2), line(76, 82, 76, 90, sw=2)]
    return out


@draws("贴片插件机")
def _():
    return [rect(8, 16, 80, 10, fill=S), rect(36, 26, 20, 14, fill=B), rect(42, 40, 2, 10, fill=O),
            rect(50, 40, 2, 10, fill=O), rect(16, 56, 64, 8, fill=D),
            rect(24, 52, 6, 4, fill=S, sw=1.5), rect(62, 52, 6, 4, fill=S, sw=1.5),
            rect(6, 64, 84, 6, fill=S), rect(10, 26, 6, 44, fill=B), rect(80, 26, 6, 44, fill=B),
            base(8, 76, 80, 6)]


@draws("绕线机")
def _():
    out = [rect(8, 42, 20, 34, rx=2), rect(28, 54, 10, 10, fill=S),
           polygon([(38, 40), (44, 40), (44, 78), (38, 78)], fill=S),
           rect(44, 46, 30, 26, fill=D), polygon([(74, 40), (80, 40), (80, 78), (74, 78)], fill=S)]
    out += [line(44, y, 74, y + 4, stroke=S) for y in (50, 56, 62)]
    out += [polyline([(59, 46), (59, 20), (86, 12)], sw=1.5), circle(59, 20, 3, fill=D, sw=1.5),
            base(8, 78, 80)]
    return out


@draws("放卷机")
def _():
    return [circle(36, 40, 26, fill=D), circle(36, 40, 14, fill=B), circle(36, 40, 4, fill=S, sw=1.5),
            line(36, 66, 26, 84, sw=2), line(36, 66, 46, 84, sw=2), line(62, 40, 88, 40, sw=2),
            *roller(78, 52, 5), base(16, 84, 40)]


@draws("模切机")
def _():
    out = [rect(12, 8, 72, 80, rx=2, fill=N)]
    out += [*roller(48, 30, 16), *roller(48, 66, 16)]
    out += [polygon([(46, 14), (50, 14), (48, 8)], fill=S, sw=1.5)]
    out += [line(5, 48, 91, 48, sw=2), line(24, 30, 32, 30, stroke=S), line(64, 30, 72, 30, stroke=S)]
    return out


@draws("动态称重机")
def _():
    return [rect(8, 36, 80, 12, rx=6, fill=D), *roller(14, 42, 5), *roller(82, 42, 5),
            rect(36, 24, 16, 12, fill=B, sw=1.5), rect(30, 48, 36, 10, fill=S),
            rect(40, 58, 16, 16, fill=B), line(48, 74, 48, 82, sw=2), base(20, 82, 56)]


@draws("加药装置")
def _():
    return [vessel_v(10, 10, 36, 62), line(18, 40, 38, 40, stroke=D), circle(66, 62, 10),
            polyline([(46, 62), (56, 62)], sw=2), polyline([(66, 52), (66, 44), (88, 44)], sw=2),
            rect(58, 26, 16, 12, fill=S), line(66, 38, 66, 52, sw=2), base(8, 80, 80, 6)]


@draws("控制柜")
def _():
    return [*cabinet(18, 6, 60, 82), rect(24, 12, 48, 24, fill=D, sw=1.5),
            circle(32, 46, 4, fill=S, sw=1.5), circle(44, 46, 4, fill=S, sw=1.5),
            circle(56, 46, 4, fill=S, sw=1.5), rect(66, 56, 4, 14, fill=S, sw=1.5),
            *lines([(26, 78, 52, 78), (26, 82, 52, 82)], stroke=S)]


@draws("电机")
def _():
    out = [rect(14, 30, 52, 40, rx=4), rect(66, 42, 6, 16, fill=S), rect(72, 47, 16, 6, fill=D),
           rect(28, 20, 20, 10, fill=D)]
    out += [line(x, 34, x, 66, stroke=S) for x in (24, 32, 40, 48, 56)]
    out += [polygon([(18, 70), (62, 70), (66, 80), (14, 80)], fill=S)]
    return out


@draws("混凝土水池")
def _():
    return [path("M6 26 H18 V70 H78 V26 H90 V82 H6 Z", fill=S), rect(18, 40, 60, 30, fill=D, sw=1.5),
            polyline([(22, 46), (30, 42), (38, 46), (46, 42), (54, 46), (62, 42), (70, 46)], sw=1.5)]


@draws("离心泵")
def _():
    return [path("M48 26 H72 V38 H64 C66 52 60 68 44 70 C30 70 22 60 22 48 C22 36 32 26 48 26 Z"),
            circle(44, 48, 9, fill=D), line(8, 48, 22, 48, sw=2), rect(6, 42, 4, 12, fill=S),
            polygon([(30, 70), (58, 70), (64, 82), (24, 82)], fill=S), line(16, 82, 72, 82, sw=2)]


@draws("立式储罐")
def _():
    return [vessel_v(24, 8, 48, 72), line(28, 28, 68, 28, stroke=D), line(28, 60, 68, 60, stroke=D),
            nozzle_v(48, 5, 5), line(30, 74, 26, 88, sw=2), line(66, 74, 70, 88, sw=2)]


@draws("调节阀")
def _():
    return [polygon([(10, 48), (48, 66), (48, 30)], fill=D), polygon([(86, 48), (48, 66), (48, 30)]),
            line(48, 48, 48, 26, sw=2), path("M28 26 Q28 8 48 8 Q68 8 68 26 Z", fill=S),
            line(5, 48, 10, 48, sw=2), line(86, 48, 91, 48, sw=2)]


@draws("过滤器")
def _():
    out = [vessel_v(26, 8, 44, 72), rect(36, 22, 24, 44, fill=D, sw=1.5)]
    out.append(polyline([(40, 22), (44, 66), (48, 22), (52, 66), (56, 22)], sw=1.5))
    out += [rect(8, 24, 18, 8, fill=S), rect(70, 56, 18, 8, fill=S), line(34, 76, 30, 88, sw=2),
            line(62, 76, 66, 88, sw=2)]
    return out


@draws("皮带输送机")
def _():
    out = [rect(8, 34, 80, 20, rx=10, fill=D), *roller(18, 44, 8), *roller(78, 44, 8)]
    out += [rect(36, 24, 12, 10, fill=B, sw=1.5), rect(54, 24, 12, 10, fill=B, sw=1.5)]
    out += [line(30, 54, 26, 78, sw=2), line(66, 54, 70, 78, sw=2), line(22, 78, 74, 78, sw=2)]
    return out


@draws("工业机器人")
def _():
    return [rect(14, 74, 32, 10, fill=S), rect(20, 62, 20, 12), bar(30, 62, 40, 30, 9), bar(40, 30, 72, 20, 8),
            circle(40, 30, 5, fill=D), circle(30, 62, 5, fill=D), rect(72, 14, 8, 14, fill=S),
            line(80, 16, 86, 12, sw=2), line(80, 26, 86, 30, sw=2)]


@draws("检测工作站")
def _():
    return [rect(10, 8, 8, 70, fill=S), rect(10, 8, 50, 8, fill=S), rect(40, 16, 16, 12),
            polygon([(42, 28), (54, 28), (66, 52), (30, 52)], fill=D, sw=1.5),
            rect(34, 52, 28, 10, fill=B), rect(6, 62, 84, 8, fill=S), line(14, 70, 14, 86, sw=2),
            line(82, 70, 82, 86, sw=2)]


@draws("装配工位")
def _():
    return [rect(6, 50, 84, 8, fill=S), line(14, 58, 14, 86, sw=2), line(82, 58, 82, 86, sw=2),
            rect(30, 38, 36, 12, fill=D), rect(40, 28, 16, 10, fill=B, sw=1.5),
            polyline([(72, 50), (72, 14), (60, 14), (60, 24)], sw=2), rect(56, 24, 8, 6, fill=S, sw=1.5),
            line(14, 74, 82, 74, stroke=S)]


def svg(name, body):
    head = ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 96 96" width="96" height="96">'
            f"<title>{name}</title>"
            f'<g fill="{B}" stroke="{O}" stroke-width="2" stroke-linejoin="round" stroke-linecap="round">')
    return head + "".join(body) + "</g></svg>\n"


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    items = [{"id": f"{name}.svg", "name": name, "kind": kind, "match": match}
             for name, kind, match in INDEX]
    doc = {"source": SOURCE, "items": items}
    (OUT / "index.json").write_text(json.dumps(doc, ensure_ascii=False, indent=2) + "\n", encoding="utf-8")
    missing = [name for name, _, _ in INDEX if name not in DRAW]
    if missing:
        raise SystemExit(f"no drawing for {missing}")
    for name, _, _ in INDEX:
        (OUT / f"{name}.svg").write_text(svg(name, DRAW[name]()), encoding="utf-8")


if __name__ == "__main__":
    main()
