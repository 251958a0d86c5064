"use strict";
// A spectrum as a bar chart on a canvas: one bar per band, levels on a
// scale from the lowest to the highest band (rounded to 10), with the band
// labels below where they fit.
const SpectrumChart = (() => {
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
    const low = Math.floor(Math.min(...finite) / 10) * 10;
    const high = Math.max(low + 10, Math.ceil(Math.max(...finite) / 10) * 10);
    const styles = getComputedStyle(document.body);
    const barColor = styles.getPropertyValue("--bar").trim() || "#0f766e";
    const textColor = styles.getPropertyValue("--muted").trim() || "#5d6e7a";
    const left = 30;
    const bottom = 18;
    const plotHeight = height - bottom - 6;
    const step = (width - left - 4) / bands.length;
    g.font = "10px system-ui, sans-serif";
    g.fillStyle = textColor;
    g.textAlign = "right";
    for (let mark = low; mark <= high; mark += 10) {
      const y = 6 + plotHeight * (1 - (mark - low) / (high - low));
      g.fillText(String(mark), left - 4, y + 3);
      g.fillRect(left, y, width - left - 4, 0.5);
    }
    g.fillStyle = barColor;
    values.forEach((value, i) => {
      if (!Number.isFinite(value)) return;
      const barHeight = plotHeight * ((value - low) / (high - low));
      g.fillRect(left + i * step + step * 0.12, 6 + plotHeight - barHeight, Math.max(1, step * 0.76), barHeight);
    });
    g.fillStyle = textColor;
    g.textAlign = "center";
    const every = Math.max(1, Math.ceil(34 / step));
    bands.forEach((band, i) => {
      if (i % every) return;
      g.fillText(String(band.name), left + i * step + step / 2, height - 5);
    });
  }

  return { draw };
})();
