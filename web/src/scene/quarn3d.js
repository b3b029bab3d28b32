// The 3D plant view: builds a three.js scene from the console's scene model
// (positions, sizes, shapes and labels already worked out from the computed
// layout) and keeps it; live records only recolour lamps and redraw value
// labels. Needs the three.js global script (window.THREE) loaded first.
//
//   const view = Quarn3D.mount(host, model, { selected, onSelect, onDrill });
//   view.update({ unitId: { lamp, values } });  view.select(id);  view.dispose();
//
// mount throws when no WebGL context can be made; the caller falls back.
(function () {
  'use strict';
  var THREE = window.THREE;

  var kShapeColour = {
    vessel: 0x9fb3c8,
    pump: 0x4f7cac,
    conveyor: 0x52606d,
    cabinet: 0xc5ccd6,
    machine: 0x7b8794,
  };
  var kLampColour = {
    ng: 0xef4444,
    alarm: 0xef4444,
    fault: 0xef4444,
    run: 0x22c55e,
    stop: 0x94a3b8,
    offline: 0x475569,
  };
  var kZoneColours = [0x243049, 0x283756];

  // A text sprite on a canvas: one line, sized in world units by its height.
  function textSprite(text, opts) {
    var canvas = document.createElement('canvas');
    var texture = new THREE.CanvasTexture(canvas);
    texture.colorSpace = THREE.SRGBColorSpace;
    // Depth-tested: a label behind a body is hidden by it, not drawn through it.
    var material = new THREE.SpriteMaterial({ map: texture, depthTest: true, transparent: true });
    var sprite = new THREE.Sprite(material);
    sprite.renderOrder = 10;
    sprite.userData.opts = opts;
    sprite.userData.canvas = canvas;
    setSpriteText(sprite, text);
    return sprite;
  }

  // Redraws the label; false when it already showed this text in this colour.
  function setSpriteText(sprite, text) {
    var opts = sprite.userData.opts;
    var key = text + '\u0000' + (opts.colour || '');
    if (sprite.userData.key === key) return false;
    sprite.userData.key = key;
    var canvas = sprite.userData.canvas;
    var px = 32;
    var ctx = canvas.getContext('2d');
    ctx.font = (opts.bold ? 'bold ' : '') + px + 'px sans-serif';
    var width = Math.max(8, Math.ceil(ctx.measureText(text || ' ').width) + 16);
    var resized = canvas.width !== width || canvas.height !== px + 12;
    canvas.width = width;
    canvas.height = px + 12;
    // A texture keeps the size it was first uploaded with: a canvas that grew
    // or shrank needs a new one, or WebGL refuses the upload.
    if (resized && sprite.material.map.version > 0) {
      sprite.material.map.dispose();
      sprite.material.map = new THREE.CanvasTexture(canvas);
      sprite.material.map.colorSpace = THREE.SRGBColorSpace;
    }
    ctx.font = (opts.bold ? 'bold ' : '') + px + 'px sans-serif';
    if (opts.background) {
      ctx.fillStyle = opts.background;
      ctx.fillRect(0, 0, canvas.width, canvas.height);
    }
    ctx.fillStyle = opts.colour || '#e2e8f0';
    ctx.textBaseline = 'middle';
    ctx.fillText(text, 8, canvas.height / 2);
    sprite.material.map.needsUpdate = true;
    var h = opts.height || 0.22;
    sprite.scale.set((h * canvas.width) / canvas.height, h, 1);
    return true;
  }

  // Whether WebGL runs on the CPU (SwiftShader, llvmpipe): there every pixel
  // and every multisample costs CPU time, so the view draws without
  // multisampling at one pixel per CSS pixel.
  function softwareRendering() {
    try {
      var gl = document.createElement('canvas').getContext('webgl');
      if (!gl) return false;
      var info = gl.getExtension('WEBGL_debug_renderer_info');
      var name = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER));
      var lose = gl.getExtension('WEBGL_lose_context');
      if (lose) lose.loseContext();
      return /swiftshader|llvmpipe|softpipe|software/i.test(name);
    } catch (e) {
      return false;
    }
  }

  function unitMesh(unit, material) {
    var b = unit.body;
    var w = b.size[0], h = b.size[1], d = b.size[2];
    var group = new THREE.Group();
    var mesh;
    if (b.shape === 'vessel') {
      mesh = new THREE.Mesh(new THREE.CylinderGeometry(w / 2, w / 2, h, 24), material);
      mesh.position.y = h / 2;
    } else if (b.shape === 'pump') {
      var base = new THREE.Mesh(new THREE.BoxGeometry(w, h * 0.3, d * 0.7), material);
      base.position.y = h * 0.15;
      group.add(base);
      mesh = new THREE.Mesh(new THREE.CylinderGeometry(h * 0.35, h * 0.35, w * 0.9, 16), material);
      mesh.rotation.z = Math.PI / 2;
      mesh.position.y = h * 0.65;
    } else {
      mesh = new THREE.Mesh(new THREE.BoxGeometry(w, h, d), material);
      mesh.position.y = h / 2;
    }
    mesh.userData.unitId = b.id;
    group.add(mesh);
    group.position.set(b.base[0], b.base[1], b.base[2]);
    group.userData.unitId = b.id;
    return group;
  }

  function pipeMesh(pipe) {
    if (pipe.path.length < 2) return null;
    var path = new THREE.CurvePath();
    for (var i = 1; i < pipe.path.length; i++) {
      var a = pipe.path[i - 1], c = pipe.path[i];
      path.add(new THREE.LineCurve3(new THREE.Vector3(a[0], a[1], a[2]), new THREE.Vector3(c[0], c[1], c[2])));
    }
    var geometry = new THREE.TubeGeometry(path, Math.max(2, (pipe.path.length - 1) * 2), 0.05, 8, false);
    var material = new THREE.MeshStandardMaterial({ color: new THREE.Color(pipe.colour), roughness: 0.5, metalness: 0.3 });
    return new THREE.Mesh(geometry, material);
  }

  function areaMesh(area, colour, y) {
    var mesh = new THREE.Mesh(
      new THREE.PlaneGeometry(Math.max(area.w, 0.01), Math.max(area.d, 0.01)),
      new THREE.MeshStandardMaterial({ color: colour, roughness: 1 }),
    );
    mesh.rotation.x = -Math.PI / 2;
    mesh.position.set(area.x, y, area.z);
    return mesh;
  }

  function outline(area, colour, y) {
    var x0 = area.x - area.w / 2, x1 = area.x + area.w / 2, z0 = area.z - area.d / 2, z1 = area.z + area.d / 2;
    var geometry = new THREE.BufferGeometry().setFromPoints([
      new THREE.Vector3(x0, y, z0),
      new THREE.Vector3(x1, y, z0),
      new THREE.Vector3(x1, y, z1),
      new THREE.Vector3(x0, y, z1),
    ]);
    return new THREE.LineLoop(geometry, new THREE.LineBasicMaterial({ color: colour }));
  }

  function mount(host, model, options) {
    options = options || {};
    var software = softwareRendering();
    var renderer = new THREE.WebGLRenderer({ antialias: !software, preserveDrawingBuffer: true });
    renderer.setPixelRatio(software ? 1 : Math.min(window.devicePixelRatio || 1, 2));
    host.setAttribute('data-software', String(software));
    renderer.domElement.setAttribute('data-testid', 'scene-canvas');
    host.appendChild(renderer.domElement);

    var scene = new THREE.Scene();
    scene.background = new THREE.Color(0x0f1524);
    scene.add(new THREE.HemisphereLight(0xffffff, 0x8899aa, 1.6));
    var sun = new THREE.DirectionalLight(0xffffff, 1.4);
    sun.position.set(model.floor.w * 0.3, 10, model.floor.d * 0.6);
    scene.add(sun);

    var camera = new THREE.PerspectiveCamera(45, 16 / 9, 0.05, 1000);
    var orbit = { theta: 0, phi: 0, radius: 10, target: new THREE.Vector3() };

    scene.add(areaMesh({ x: 0, z: 0, w: model.floor.w + 1, d: model.floor.d + 1 }, 0x1a2336, 0));
    model.zones.forEach(function (z, i) {
      scene.add(areaMesh(z.area, kZoneColours[i % kZoneColours.length], 0.005));
      var label = textSprite(z.name, { height: 0.26, bold: true, colour: '#cbd5e1' });
      label.position.set(z.label[0] + label.scale.x / 2, 0.2, z.label[2]);
      scene.add(label);
    });
    model.groups.forEach(function (g) {
      scene.add(outline(g.area, 0x8391a7, 0.012));
      var label = textSprite(g.label, { height: 0.2, colour: '#a5b4c8' });
      label.position.set(g.area.x - g.area.w / 2 + label.scale.x / 2, 0.15, g.area.z - g.area.d / 2 - 0.05);
      scene.add(label);
    });
    model.pipes.forEach(function (p) {
      var m = pipeMesh(p);
      if (m) scene.add(m);
    });

    var units = {};
    var pickable = [];
    // Every body's box with a margin: the camera stays outside all of them.
    var solids = [];
    var selectedId = options.selected || null;
    model.units.forEach(function (u) {
      var material = new THREE.MeshStandardMaterial({ color: kShapeColour[u.body.shape] || kShapeColour.machine, roughness: 0.6, metalness: 0.2 });
      var group = unitMesh(u, material);
      scene.add(group);
      group.updateMatrixWorld(true);
      solids.push(new THREE.Box3().setFromObject(group).expandByScalar(0.25));
      group.traverse(function (o) {
        if (o.isMesh) {
          o.userData.unitId = u.body.id;
          pickable.push(o);
        }
      });
      var lamp = new THREE.Mesh(new THREE.SphereGeometry(0.07, 12, 8), new THREE.MeshBasicMaterial({ color: kLampColour.stop }));
      lamp.position.set(u.place.lamp[0], u.place.lamp[1], u.place.lamp[2]);
      scene.add(lamp);
      var name = textSprite(u.name, { height: 0.2, bold: true, background: 'rgba(15,21,36,0.8)', colour: '#e2e8f0' });
      name.position.set(u.place.name[0], u.place.name[1], u.place.name[2]);
      scene.add(name);
      var values = textSprite('', { height: 0.18, colour: '#5eead4', background: 'rgba(15,21,36,0.8)' });
      values.position.set(u.place.values[0], u.place.values[1], u.place.values[2]);
      values.visible = u.points.length > 0;
      scene.add(values);
      units[u.body.id] = { material: material, lamp: lamp, name: name, values: values, hasValues: u.points.length > 0, alarm: false, target: u.target };
    });

    // Labels of different units that would cover each other on the screen:
    // the selected unit and units with an alarmed value first, then the
    // nearer ones, are drawn; a label that would land on one of them waits
    // until the view separates them. A unit's own two lines never hide each other.
    function declutter() {
      var w = host.clientWidth, h = host.clientHeight;
      var perPx = 2 * Math.tan((camera.fov * Math.PI) / 360) / h;
      var list = [];
      Object.keys(units).forEach(function (id) {
        var u = units[id];
        [u.name, u.hasValues ? u.values : null].forEach(function (sprite) {
          if (!sprite) return;
          var d = camera.position.distanceTo(sprite.position);
          var p = sprite.position.clone().project(camera);
          var ph = sprite.scale.y / (d * perPx), pw = sprite.scale.x / (d * perPx);
          var cx = ((p.x + 1) / 2) * w, cy = ((1 - p.y) / 2) * h;
          list.push({ sprite: sprite, unit: id, first: id === selectedId || u.alarm ? 0 : 1, d: d, r: [cx - pw / 2, cy - ph / 2, cx + pw / 2, cy + ph / 2] });
        });
      });
      list.sort(function (a, b) { return a.first - b.first || a.d - b.d; });
      var kept = [];
      list.forEach(function (l) {
        var clash = kept.some(function (k) {
          return k.unit !== l.unit && k.r[0] < l.r[2] && l.r[0] < k.r[2] && k.r[1] < l.r[3] && l.r[1] < k.r[3];
        });
        l.sprite.visible = !clash;
        if (!clash) kept.push(l);
      });
      host.setAttribute('data-labels', JSON.stringify(kept.map(function (k) { return { unit: k.unit, r: k.r.map(Math.round) }; })));
    }

    function paintSelection() {
      Object.keys(units).forEach(function (id) {
        units[id].material.emissive.setHex(id === selectedId ? 0x1d4ed8 : 0x000000);
        units[id].material.emissiveIntensity = id === selectedId ? 0.45 : 0;
      });
    }
    paintSelection();

    var frames = 0;
    var pending = 0;
    function place() {
      var s = Math.sin(orbit.phi), c = Math.cos(orbit.phi);
      camera.position.set(
        orbit.target.x + orbit.radius * c * Math.sin(orbit.theta),
        orbit.target.y + orbit.radius * s,
        orbit.target.z + orbit.radius * c * Math.cos(orbit.theta),
      );
    }
    function inside() {
      for (var i = 0; i < solids.length; i++) if (solids[i].containsPoint(camera.position)) return true;
      return false;
    }
    function render() {
      pending = 0;
      place();
      // Zooming or panning into a tank backs the camera out along its line of sight.
      for (var n = 0; n < 40 && inside() && orbit.radius < 500; n++) {
        orbit.radius = Math.min(500, orbit.radius * 1.15 + 0.05);
        place();
      }
      host.setAttribute('data-camera-inside', String(inside()));
      camera.lookAt(orbit.target);
      camera.updateMatrixWorld();
      declutter();
      renderer.render(scene, camera);
      frames += 1;
      host.setAttribute('data-frames', String(frames));
    }
    function requestRender() {
      if (!pending) pending = requestAnimationFrame(render);
    }

    function home() {
      var h = options.home(camera.aspect);
      var p = new THREE.Vector3(h.position[0], h.position[1], h.position[2]);
      orbit.target.set(h.target[0], h.target[1], h.target[2]);
      var rel = p.clone().sub(orbit.target);
      orbit.radius = rel.length();
      orbit.phi = Math.asin(rel.y / orbit.radius);
      orbit.theta = Math.atan2(rel.x, rel.z);
      requestRender();
    }

    function resize() {
      var w = Math.max(1, host.clientWidth), h = Math.max(1, host.clientHeight);
      renderer.setSize(w, h, true);
      camera.aspect = w / h;
      camera.updateProjectionMatrix();
      requestRender();
    }

    // Orbit: drag turns about the target, shift-drag or right-drag pans, the wheel moves in and out.
    var drag = null;
    var canvas = renderer.domElement;
    function onDown(ev) {
      drag = { x: ev.clientX, y: ev.clientY, pan: ev.button === 2 || ev.shiftKey, moved: false };
    }
    function onMove(ev) {
      if (!drag) return;
      var dx = ev.clientX - drag.x, dy = ev.clientY - drag.y;
      if (!drag.moved && Math.hypot(dx, dy) < 3) return;
      drag.moved = true;
      drag.x = ev.clientX;
      drag.y = ev.clientY;
      if (drag.pan) {
        var k = orbit.radius / Math.max(1, host.clientHeight);
        var right = new THREE.Vector3(Math.cos(orbit.theta), 0, -Math.sin(orbit.theta));
        var ahead = new THREE.Vector3(Math.sin(orbit.theta), 0, Math.cos(orbit.theta));
        orbit.target.addScaledVector(right, -dx * k).addScaledVector(ahead, -dy * k);
      } else {
        orbit.theta -= dx * 0.005;
        orbit.phi = Math.min(1.5, Math.max(0.1, orbit.phi + dy * 0.005));
      }
      requestRender();
    }
    function pick(ev) {
      var box = canvas.getBoundingClientRect();
      var ndc = new THREE.Vector2(((ev.clientX - box.left) / box.width) * 2 - 1, -((ev.clientY - box.top) / box.height) * 2 + 1);
      var ray = new THREE.Raycaster();
      ray.setFromCamera(ndc, camera);
      var hit = ray.intersectObjects(pickable, false)[0];
      return hit ? hit.object.userData.unitId : null;
    }
    function onUp(ev) {
      var d = drag;
      drag = null;
      if (d && !d.moved && options.onSelect) options.onSelect(pick(ev));
    }
    function onDbl(ev) {
      var id = pick(ev);
      if (id && units[id] && units[id].target && options.onDrill) options.onDrill(units[id].target);
    }
    function onWheel(ev) {
      ev.preventDefault();
      orbit.radius = Math.min(500, Math.max(1, orbit.radius * Math.exp(ev.deltaY * 0.001)));
      requestRender();
    }
    function onLeave() {
      drag = null;
    }
    canvas.addEventListener('pointerdown', onDown);
    canvas.addEventListener('pointermove', onMove);
    canvas.addEventListener('pointerup', onUp);
    canvas.addEventListener('pointerleave', onLeave);
    canvas.addEventListener('dblclick', onDbl);
    canvas.addEventListener('wheel', onWheel, { passive: false });
    canvas.addEventListener('contextmenu', function (ev) {
      ev.preventDefault();
    });
    var observer = new ResizeObserver(resize);
    observer.observe(host);

    resize();
    home();

    return {
      // Draws again only when a lamp, an alarm mark or a value text changed:
      // a record that repeats the last one costs no frame.
      update: function (byUnit) {
        var changed = false;
        Object.keys(byUnit).forEach(function (id) {
          var u = units[id];
          if (!u) return;
          var lamp = kLampColour[byUnit[id].lamp] || kLampColour.stop;
          if (u.lamp.material.color.getHex() !== lamp) {
            u.lamp.material.color.setHex(lamp);
            changed = true;
          }
          // A value line with an alarmed value on it is drawn red, and its labels go first.
          var alarm = Boolean(byUnit[id].alarm);
          if (u.alarm !== alarm) changed = true;
          u.alarm = alarm;
          u.values.userData.opts.colour = u.alarm ? '#f87171' : '#5eead4';
          if (setSpriteText(u.values, byUnit[id].values)) changed = true;
        });
        if (changed) requestRender();
      },
      select: function (id) {
        selectedId = id;
        paintSelection();
        requestRender();
      },
      home: home,
      dispose: function () {
        observer.disconnect();
        if (pending) cancelAnimationFrame(pending);
        scene.traverse(function (o) {
          if (o.geometry) o.geometry.dispose();
          if (o.material) {
            if (o.material.map) o.material.map.dispose();
            o.material.dispose();
          }
        });
        renderer.dispose();
        canvas.remove();
      },
    };
  }

  window.Quarn3D = { mount: mount };
})();
