"use strict";
// A spectrum as a bar chart on a canvas: one bar per band, levels on a
// scale from the lowest to the highest band (in steps of 1, 2 or 5 times a
// power of ten: 10 dB for sound, small steps for levels in m/s²), with the
// band labels below where they fit, inside the canvas.
const SpectrumChart = (() => {
  // A band centre as people write it: "20.0" is 20, "1.0k" is 1k, "1.60k"
  // is 1.6k; other labels ("Total A", "BL Wd") stay as they are.
  function bandLabel(name) {
    const text = String(name);
    const match = /^(\d+(?:\.\d+)?)(k?)$/.exec(text);
    if (!match) return text;
    const digits = match[1].includes(".") ? match[1].replace(/\.?0+$/, "") : match[1];
    return digits + match[2];
  }

  // A round step for about three marks over `span`.
  function markStep(span) {
    const raw = span / 3;
    const power = 10 ** Math.floor(Math.log10(raw));
    const factor = raw / power;
    return (factor <= 1 ? 1 : factor <= 2 ? 2 : factor <= 5 ? 5 : 10) * power;
  }

  function level(value) {
    if (Array.isArray(value)) return Math.max(...value.filter((v) => typeof v === "number"));
    return typeof value === "number" ? value : NaN;
  }

  function draw(canvas, bands) {
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth || 300;
    const height = canvas.clientHeight || 170;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    const g = canvas.getContext("2d");
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, width, height);
    const values = bands.map((band) => level(band.value));
    const finite = values.filter((v) => Number.isFinite(v));
    if (!finite.length) return;
    const least = Math.min(...finite);
    const most = Math.max(...finite);
    const mark = markStep(Math.max(most - least, Math.abs(most) / 10, 1e-12));
    const low = Math.floor(least / mark) * mark;
    const high = Math.max(low + mark, Math.ceil(most / mark) * mark);
    const marks = [];
    for (let k = 0; low + k * mark <= high + mark / 1000; k++) marks.push(Number((low + k * mark).toPrecision(6)));
    const styles = getComputedStyle(document.body);
    const barColor = styles.getPropertyValue("--bar").trim() || "#0f766e";
    const textColor = styles.getPropertyValue("--muted").trim() || "#5d6e7a";
    g.font = "10px system-ui, sans-serif";
    const left = Math.max(30, Math.ceil(Math.max(...marks.map((m) => g.measureText(String(m)).width))) + 8);
    const bottom = 18;
    const plotHeight = height - bottom - 6;
    const step = (width - left - 4) / bands.length;
    g.fillStyle = textColor;
    g.textAlign = "right";
    for (const m of marks) {
      const y = 6 + plotHeight * (1 - (m - low) / (high - low));
      g.fillText(String(m), left - 4, y + 3);
      g.fillRect(left, y, width - left - 4, 0.5);
    }
    g.fillStyle = barColor;
    values.forEach((value, i) => {
      if (!Number.isFinite(value)) return;
      const barHeight = plotHeight * ((value - low) / (high - low));
      g.fillRect(left + i * step + step * 0.12, 6 + plotHeight - barHeight, Math.max(1, step * 0.76), barHeight);
    });
    g.fillStyle = textColor;
    g.textAlign = "left";
    const labels = bands.map((band) => bandLabel(band.name));
    const gap = 6;
    const edge = 4;
    const widest = Math.max(...labels.map((text) => g.measureText(text).width));
    const every = Math.max(1, Math.ceil((widest + gap) / step));
    let lastRight = -Infinity;
    const drawn = [];
    labels.forEach((text, i) => {
      if (i % every) return;
      const textWidth = g.measureText(text).width;
      // Centred under its bar, but clear of the chart's rounded corners.
      const x = Math.min(Math.max(left + i * step + step / 2 - textWidth / 2, edge), width - edge - textWidth);
      if (x < lastRight + gap) return;
      g.fillText(text, x, height - 5);
      lastRight = x + textWidth;
      drawn.push({ text, x: Math.round(x * 10) / 10, width: Math.round(textWidth * 10) / 10 });
    });
    // What the labels say and where they stand, for readers of the page
    // that cannot look at the picture.
    canvas.dataset.labels = JSON.stringify(drawn);
  }

  return { draw, bandLabel };
})();
