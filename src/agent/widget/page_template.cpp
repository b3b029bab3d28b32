/*
 * Supplies the style sheet and the scripts for the page that shows a drawing. The sheet is
 * generated from two colour tables plus fixed rules, and the root's data-theme attribute or the
 * system setting picks light or dark. The scripts share state through window: error_script
 * collects messages that export_script sends along, and height_script calls functions that
 * chart_theme_script and export_script define. export_script therefore has to run before
 * height_script, whose first report already calls tessalyVector when the page is framed.
 * error_script has to run before the drawing's own scripts, or their errors go unrecorded.
 */
#include "agent/widget/page_template.hpp"

#include <string>

#include <fmt/format.h>

namespace quarn_agent::widget {

namespace {

// One CSS custom property. The views point at string literals, so the table owns nothing.
struct Variable {
  std::string_view name;
  std::string_view light;
  std::string_view dark;  // empty: the light value in both
};

// Drawings use these names directly and the guideline text lists many of them, so renaming one
// breaks both saved drawings and the advice.
constexpr Variable kVariables[] = {
    {"--font-sans",
     "-apple-system, BlinkMacSystemFont, \"Segoe UI\", \"PingFang SC\", \"Microsoft YaHei\", "
     "sans-serif",
     ""},
    {"--font-serif", "\"Songti SC\", \"SimSun\", Georgia, serif", ""},
    {"--font-mono", "ui-monospace, SFMono-Regular, Menlo, Consolas, monospace", ""},
    {"--color-background-primary", "#ffffff", "#111827"},
    {"--color-background-secondary", "#f1f5f9", "#1e293b"},
    {"--color-background-tertiary", "#f8fafc", "#0b1220"},
    {"--color-background-info", "#E6F1FB", "#0C447C"},
    {"--color-background-success", "#EAF3DE", "#27500A"},
    {"--color-background-warning", "#FAEEDA", "#633806"},
    {"--color-background-danger", "#FCEBEB", "#791F1F"},
    {"--color-text-primary", "#0f172a", "#f1f5f9"},
    {"--color-text-secondary", "#475569", "#94a3b8"},
    {"--color-text-tertiary", "#94a3b8", "#64748b"},
    {"--color-text-info", "#185FA5", "#85B7EB"},
    {"--color-text-success", "#3B6D11", "#97C459"},
    {"--color-text-warning", "#854F0B", "#EF9F27"},
    {"--color-text-danger", "#A32D2D", "#F09595"},
    {"--color-border-tertiary", "rgba(15, 23, 42, 0.14)", "rgba(148, 163, 184, 0.2)"},
    {"--color-border-secondary", "rgba(15, 23, 42, 0.28)", "rgba(148, 163, 184, 0.36)"},
    {"--color-border-primary", "rgba(15, 23, 42, 0.42)", "rgba(148, 163, 184, 0.5)"},
    {"--color-border-info", "#378ADD", ""},
    {"--color-border-success", "#639922", ""},
    {"--color-border-warning", "#BA7517", ""},
    {"--color-border-danger", "#E24B4A", ""},
    {"--color-accent", "#0284c7", "#38bdf8"},
    {"--border-radius-md", "8px", ""},
    {"--border-radius-lg", "12px", ""},
    {"--border-radius-xl", "14px", ""},
};

// Fill, stroke, text of `t` and `th`, text of `ts`.
struct Family {
  // Without the leading dot; the code that builds selectors adds it.
  std::string_view name;
  std::string_view light[4];
  std::string_view dark[4];
};

// The four colours go by position. For c-blue in light mode the fill is #E6F1FB, the stroke
// #185FA5, the t and th text #0C447C and the ts text #185FA5. In these rows the ts colour equals
// the stroke colour.
constexpr Family kFamilies[] = {
    {"c-purple", {"#EEEDFE", "#534AB7", "#3C3489", "#534AB7"},
     {"#3C3489", "#AFA9EC", "#CECBF6", "#AFA9EC"}},
    {"c-teal", {"#E1F5EE", "#0F6E56", "#085041", "#0F6E56"},
     {"#085041", "#5DCAA5", "#9FE1CB", "#5DCAA5"}},
    {"c-coral", {"#FAECE7", "#993C1D", "#712B13", "#993C1D"},
     {"#712B13", "#F0997B", "#F5C4B3", "#F0997B"}},
    {"c-pink", {"#FBEAF0", "#993556", "#72243E", "#993556"},
     {"#72243E", "#ED93B1", "#F4C0D1", "#ED93B1"}},
    {"c-gray", {"#F1EFE8", "#5F5E5A", "#444441", "#5F5E5A"},
     {"#334155", "#94a3b8", "#e2e8f0", "#94a3b8"}},
    {"c-blue", {"#E6F1FB", "#185FA5", "#0C447C", "#185FA5"},
     {"#0C447C", "#85B7EB", "#B5D4F4", "#85B7EB"}},
    {"c-green", {"#EAF3DE", "#3B6D11", "#27500A", "#3B6D11"},
     {"#27500A", "#97C459", "#C0DD97", "#97C459"}},
    {"c-amber", {"#FAEEDA", "#854F0B", "#633806", "#854F0B"},
     {"#633806", "#EF9F27", "#FAC775", "#EF9F27"}},
    {"c-red", {"#FCEBEB", "#A32D2D", "#791F1F", "#A32D2D"},
     {"#791F1F", "#F09595", "#F7C1C1", "#F09595"}},
};

// Index i here names colour i of Family::light and Family::dark, so the order of the three must
// change together.
constexpr std::string_view kFamilyVars[] = {"--f", "--s", "--t", "--u"};

// Only sets the four variables; the shape and text rules in build_style_sheet read them, which
// lets one set of rules serve both themes. `scope` goes straight in front of the class and must
// bring its own trailing space to mean "inside". An empty scope gives
// ".c-blue{--f:#E6F1FB;--s:#185FA5;--t:#0C447C;--u:#185FA5;}".
std::string family_rules(bool dark, std::string_view scope) {
  std::string out;
  for (const Family& f : kFamilies) {
    out += fmt::format("{}.{}{{", scope, f.name);
    for (int i = 0; i < 4; ++i) out += fmt::format("{}:{};", kFamilyVars[i], dark ? f.dark[i] : f.light[i]);
    out += "}";
  }
  return out;
}

std::string variable_rules(bool dark) {
  std::string out;
  for (const Variable& v : kVariables) {
    // Left out of the dark blocks, the variable keeps the light value set on :root, because custom
    // properties the dark rules do not mention stay as they were.
    if (dark && v.dark.empty()) continue;
    out += fmt::format("{}:{};", v.name, dark ? v.dark : v.light);
  }
  return out;
}

// Doubled braces in the format strings come out as single CSS braces. Several rules here win by
// specificity and not by position, so check both before moving or shortening a selector.
std::string build_style_sheet() {
  std::string families;
  for (const Family& f : kFamilies) {
    if (!families.empty()) families += ",";
    families += ".";
    families += f.name;
  }
  // Dark values when the system prefers dark and the console has not chosen
  // light, and always when it has chosen dark.
  const std::string dark_scope_auto = ":root:not([data-theme=\"light\"]) ";
  const std::string dark_scope_set = ":root[data-theme=\"dark\"] ";
  std::string css;
  css += fmt::format(":root{{color-scheme:light dark;{}}}", variable_rules(false));
  // The plain :root rule allows both schemes, so native controls would follow a dark system even
  // when the console has chosen light. This rule pins them to light.
  css += ":root[data-theme=\"light\"]{color-scheme:light}";
  // Inside the media query the :not() lets an explicit light choice beat a dark system. The
  // variables and the families need the same condition, or boxes and their text would switch theme
  // separately.
  css += fmt::format(
      "@media (prefers-color-scheme:dark){{:root:not([data-theme=\"light\"]){{{}}}{}}}",
      variable_rules(true), family_rules(true, dark_scope_auto));
  css += fmt::format(":root[data-theme=\"dark\"]{{color-scheme:dark;{}}}", variable_rules(true));
  // These unscoped light rules come after the media block yet do not undo it: ".c-blue" counts one
  // class, while the dark selector adds :root and an attribute and so outranks it.
  css += family_rules(false, "");
  css += family_rules(true, dark_scope_set);
  const std::string shapes = "rect,circle,ellipse,polygon";
  // The first selector matches a family class on the shape itself, the second a shape inside a
  // group that carries the class. Both outrank the single-class .box rule further down, so a box
  // in a coloured group takes the family's colours.
  css += fmt::format(":is({0}):is({1}),:is({0}) :is({1}){{fill:var(--f);stroke:var(--s)}}", families,
                     shapes);
  css += fmt::format(":is({0}) :is(.t,.th),:is({0}):is(.t,.th){{fill:var(--t)}}", families);
  // Two classes in the selector outrank the later plain .ts rule, whose secondary text colour then
  // applies only outside a family.
  css += fmt::format(":is({0}) .ts,:is({0}).ts{{fill:var(--u)}}", families);
  // This raw string has no delimiter, so a closing bracket directly followed by a double quote
  // would end it early. flow-root on the body keeps the margins of its children inside it, so the
  // body's box, which height_script and the PNG export measure, covers them. An arr line shows its
  // head only if the drawing defines a marker with the id "arrow".
  css += R"(*,*::before,*::after{box-sizing:border-box}
html,body{margin:0;background:transparent}
body{display:flow-root;padding:4px;color:var(--color-text-primary);font:400 13px/1.6 var(--font-sans)}
h1{font-size:15px}h2{font-size:14px}h3{font-size:13px}
h1,h2,h3{font-weight:500;margin:0 0 8px}
p{margin:0 0 8px}
b,strong{font-weight:500}
.sr-only{position:absolute;width:1px;height:1px;padding:0;margin:-1px;overflow:hidden;clip:rect(0,0,0,0);white-space:nowrap;border:0}
svg{display:block;width:100%;height:auto}
svg text{fill:var(--color-text-primary);font-family:var(--font-sans);font-size:14px}
.t{font-size:14px;font-weight:400}
.ts{font-size:12px;font-weight:400;fill:var(--color-text-secondary)}
.th{font-size:14px;font-weight:500}
.box{fill:var(--color-background-secondary);stroke:var(--color-border-secondary);stroke-width:0.5}
.node{cursor:pointer}.node:hover{opacity:0.85}
marker [fill="context-stroke"],marker [stroke="context-stroke"],marker [fill="context-fill"],marker [stroke="context-fill"]{fill:var(--color-text-secondary);stroke:var(--color-text-secondary)}
.arr{fill:none;stroke:var(--color-text-secondary);stroke-width:1.5;marker-end:url(#arrow)}
.leader{fill:none;stroke:var(--color-text-tertiary);stroke-width:0.5;stroke-dasharray:3 3}
button,input,select,textarea{font:inherit;color:inherit}
button{background:transparent;border:0.5px solid var(--color-border-secondary);border-radius:var(--border-radius-md);padding:5px 12px;cursor:pointer}
button:hover{background:var(--color-background-secondary)}
button:disabled{opacity:0.5}
input:not([type]),input[type="text"],input[type="number"],input[type="search"],input[type="email"],input[type="password"],input[type="date"],input[type="time"],select,textarea{background:var(--color-background-primary);border:0.5px solid var(--color-border-secondary);border-radius:var(--border-radius-md);padding:5px 8px}
input[type="range"],input[type="checkbox"],input[type="radio"]{accent-color:var(--color-accent)}
:focus-visible{outline:2px solid var(--color-accent);outline-offset:1px}
.tw-error{margin:8px 0;padding:8px 10px;border-radius:var(--border-radius-md);background:var(--color-background-danger);color:var(--color-text-danger);font-size:12px}
)";
  return css;
}

}  // namespace

// Built on the first call and kept in a function-local static, whose initialisation is
// thread-safe. The returned view points into that string, so callers may hold on to it without
// copying.
std::string_view host_style_sheet() {
  static const std::string sheet = build_style_sheet();
  return sheet;
}

// sendPrompt becomes an empty function, so a drawing that calls it does not throw. Each script
// error is stored in __tsErrors and shown in a tw-error box. The message is set through
// textContent, so markup in it is shown as text. The box goes on the root element when the error
// comes before the body exists.
std::string_view error_script() {
  return R"JS((function(){window.sendPrompt=function(){};window.__tsErrors=[];window.addEventListener('error',function(e){var m=(e&&e.message)||'未知错误';window.__tsErrors.push(m);var d=document.createElement('div');d.className='tw-error';d.textContent='图里的脚本出错：'+m;(document.body||document.documentElement).appendChild(d);});})();)JS";
}

// A canvas cannot resolve CSS variables, so sync copies their computed values into Chart's
// defaults. It has to run after the style sheet and Chart.js are in place and before the drawing
// creates its charts; without Chart it does nothing. Charts that already exist are updated with
// 'none', that is without animation. The function stays on window so that height_script can call
// it again after a theme change.
std::string_view chart_theme_script() {
  return R"JS((function(){function sync(){if(typeof Chart==='undefined')return;var s=getComputedStyle(document.documentElement);var d=Chart.defaults;d.font.family=s.getPropertyValue('--font-sans').trim();d.font.size=12;d.color=s.getPropertyValue('--color-text-secondary').trim();d.borderColor=s.getPropertyValue('--color-border-tertiary').trim();d.animation=false;Object.values(Chart.instances||{}).forEach(function(c){c.update('none');});}window.__quarnSyncChartTheme=sync;sync();})();)JS";
}

// tessalyExport returns a promise: SVG markup for 'svg', a PNG data URL for any other format, at
// scale 2 when none is given. SVG export needs a vector root, meaning an svg that is the body's
// only child apart from scripts; a style element beside it already rules that out. A serialised
// copy loses the page's style sheet, so styled() writes the computed styles into every element. It
// also writes live form values into attributes and swaps canvases for images, since cloning keeps
// neither typed values nor pixels.
std::string_view export_script() {
  // In styled() both element lists are taken before anything is replaced, so index i pairs an
  // original with its copy throughout. The PNG path draws the copy through a foreignObject and
  // frames pages that are not vector with 16px: a body of 680 by 300 becomes 712 by 332, and 1424
  // by 664 pixels at scale 2. The SVG path takes width and height from the viewBox and puts the
  // background rect first, because SVG paints in document order. Requests count only from the
  // parent window, and each reply returns the request's token so that it can be matched.
  return R"JS((function(){
var NS='http://www.w3.org/2000/svg';
var SVG_PROPS=['fill','stroke','stroke-width','stroke-dasharray','stroke-linecap','stroke-linejoin','stroke-opacity','fill-opacity','opacity','font-family','font-size','font-weight','font-style','text-anchor','dominant-baseline','letter-spacing','visibility','display'];
function list(x){return Array.prototype.slice.call(x);}
function drawn(){return list(document.body.children).filter(function(e){return e.tagName.toLowerCase()!=='script';});}
function vectorRoot(){var k=drawn();return k.length===1&&k[0] instanceof SVGSVGElement?k[0]:null;}
window.tessalyVector=function(){return vectorRoot()!==null;};
function background(){var v=getComputedStyle(document.documentElement).getPropertyValue('--color-background-tertiary').trim();return v||'#ffffff';}
function styleText(el){var cs=getComputedStyle(el),t='';if(el instanceof SVGElement){SVG_PROPS.forEach(function(p){var v=cs.getPropertyValue(p);if(v)t+=p+':'+v+';';});}else{for(var j=0;j<cs.length;j++){t+=cs[j]+':'+cs.getPropertyValue(cs[j])+';';}}return t;}
function styled(src){
var copy=src.cloneNode(true);
var from=[src].concat(list(src.querySelectorAll('*'))),to=[copy].concat(list(copy.querySelectorAll('*')));
for(var i=0;i<from.length;i++){var a=from[i],b=to[i],t=styleText(a);
b.setAttribute('style',t);b.removeAttribute('class');
list(b.attributes).forEach(function(at){if(at.name.toLowerCase().indexOf('on')===0)b.removeAttribute(at.name);});
if(a instanceof HTMLInputElement){if(a.type==='checkbox'||a.type==='radio'){if(a.checked)b.setAttribute('checked','');else b.removeAttribute('checked');}else b.setAttribute('value',a.value);}
else if(a instanceof HTMLTextAreaElement){b.textContent=a.value;}
else if(a instanceof HTMLSelectElement){list(b.options).forEach(function(o,k){if(k===a.selectedIndex)o.setAttribute('selected','');else o.removeAttribute('selected');});}
if(a instanceof HTMLCanvasElement){var img=document.createElement('img');try{img.setAttribute('src',a.toDataURL('image/png'));}catch(e){}img.setAttribute('style',t);if(b===copy)copy=img;else if(b.parentNode)b.parentNode.replaceChild(img,b);}
}
list(copy.querySelectorAll?copy.querySelectorAll('script'):[]).forEach(function(s){s.remove();});
return copy;}
function exportSvg(){var root=vectorRoot();if(!root)return Promise.reject(new Error('这张图不是矢量图，存不了 SVG'));
var c=styled(root);var vb=(root.getAttribute('viewBox')||'').trim().split(/[\s,]+/).filter(Boolean);
if(vb.length===4){c.setAttribute('width',vb[2]);c.setAttribute('height',vb[3]);}
c.removeAttribute('style');c.setAttribute('xmlns',NS);
var r=document.createElementNS(NS,'rect');r.setAttribute('width','100%');r.setAttribute('height','100%');r.setAttribute('fill',background());c.insertBefore(r,c.firstChild);
return Promise.resolve('<?xml version="1.0" encoding="UTF-8"?>'+new XMLSerializer().serializeToString(c));}
function exportPng(scale){var body=document.body,P=vectorRoot()?0:16,rect=body.getBoundingClientRect(),bg=background();
var W=Math.ceil(rect.width)+2*P,H=Math.ceil(rect.height)+2*P;
var box=document.createElement('div');
box.setAttribute('style',styleText(body)+'margin:0;box-sizing:border-box;width:'+W+'px;height:'+H+'px;border:'+P+'px solid '+bg+';background:'+bg+';');
list(body.childNodes).forEach(function(n){if(n.nodeType===1){if(n.tagName.toLowerCase()!=='script')box.appendChild(styled(n));}else if(n.nodeType===3){box.appendChild(n.cloneNode());}});
var svg='<svg xmlns="'+NS+'" width="'+W*scale+'" height="'+H*scale+'" viewBox="0 0 '+W+' '+H+'"><foreignObject x="0" y="0" width="'+W+'" height="'+H+'">'+new XMLSerializer().serializeToString(box)+'</foreignObject></svg>';
return new Promise(function(resolve,reject){var img=new Image();
img.onload=function(){try{var cv=document.createElement('canvas');cv.width=W*scale;cv.height=H*scale;var g=cv.getContext('2d');g.fillStyle=bg;g.fillRect(0,0,cv.width,cv.height);g.drawImage(img,0,0,cv.width,cv.height);resolve(cv.toDataURL('image/png'));}catch(e){reject(new Error('这张图转不成图片'));}};
img.onerror=function(){reject(new Error('这张图转不成图片'));};
img.src='data:image/svg+xml;charset=utf-8,'+encodeURIComponent(svg);});}
window.tessalyExport=function(format,scale){try{return format==='svg'?exportSvg():exportPng(scale||2);}catch(e){return Promise.reject(e);}};
if(window.parent!==window){window.addEventListener('message',function(e){if(e.source!==window.parent)return;var d=e.data;if(!d||typeof d!=='object'||!('tessalyExport' in d))return;var token=d.tessalyExport;
window.tessalyExport(d.format,d.scale).then(function(data){window.parent.postMessage({tessalyExported:token,data:data,errors:window.__tsErrors.slice(0,5)},'*');},function(err){window.parent.postMessage({tessalyExported:token,error:String(err&&err.message||err)},'*');});});}
})();)JS";
}

// Reports the body's height to the parent window, rounded up so that 299.2 becomes 300 and nothing
// is cut off. Only a changed height above zero is sent; if the parent resizes the frame in answer,
// the observer fires again but the equal height ends the exchange. The script measures and
// observes document.body at once, so it must run after the body exists.
std::string_view height_script() {
  // In a frame the root's overflow is hidden, so no scrollbar shows while the parent adjusts the
  // size. On a quarnTheme message data-theme is set first, because the chart sync reads the
  // computed colours that follow from it. The height is then measured again after 20 ms. Messages
  // from windows other than the parent, and themes other than dark or light, are ignored.
  return R"JS((function(){var framed=window.parent!==window;if(framed)document.documentElement.style.overflow='hidden';var last=0;
function report(){var h=Math.ceil(document.body.getBoundingClientRect().height);if(h>0&&h!==last){last=h;if(framed)window.parent.postMessage({tessalyWidgetHeight:h,vector:window.tessalyVector()},'*');}}
report();window.addEventListener('load',report);if(window.ResizeObserver)new ResizeObserver(report).observe(document.body);
window.addEventListener('message',function(e){if(e.source!==window.parent)return;var d=e.data;if(!d||typeof d!=='object')return;if(d.quarnTheme==='dark'||d.quarnTheme==='light'){document.documentElement.setAttribute('data-theme',d.quarnTheme);if(typeof window.__quarnSyncChartTheme==='function')window.__quarnSyncChartTheme();setTimeout(report,20);}});
})();)JS";
}

}  // namespace quarn_agent::widget
