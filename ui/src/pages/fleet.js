// Fleet: which versions the devices run, per model as stacked bars, how the updates offered went per version,
// and the device list with the filter for devices not seen for some days.
import { useState } from 'preact/hooks';
import { api } from '../api.js';
import { Btn, Card, ErrorBar, Field, Loading, Table, html, useForm, useLoad } from '../ui.js';

const LIMIT = 20;
// Colours of the stacked versions, newest first; devices with no known version are grey.
const palette = ['#2f6fdf', '#3aa876', '#e0a030', '#c0504d', '#8064a2', '#4bacc6', '#9bbb59', '#f79646'];

function colourOf(versions) {
  const map = {};
  let i = 0;
  for (const v of versions) {
    if (!(v in map)) map[v] = v === '' ? '#aaaaaa' : palette[i++ % palette.length];
  }
  return map;
}

// One bar per model, its versions stacked left to right in proportion to their devices.
function Bars({ models }) {
  const all = [];
  for (const m of models) for (const v of m.versions) if (!all.includes(v.ver)) all.push(v.ver);
  const colours = colourOf(all);
  const width = 600, bar = 22, gap = 10, label = 90;
  const height = models.length * (bar + gap);
  return html`<div class="fleet-chart">
    <svg role="img" aria-label="各型号设备版本分布" viewBox=${`0 0 ${label + width + 60} ${height}`}
      style=${`width: 100%; max-width: ${label + width + 60}px`}>
      ${models.map((m, row) => {
        let x = label;
        const y = row * (bar + gap);
        return html`<g class="fleet-bar" data-model=${m.model}>
          <text x="0" y=${y + bar * 0.7}>${m.model}</text>
          ${m.versions.map((v) => {
            const w = m.devices ? (v.devices / m.devices) * width : 0;
            const r = html`<rect x=${x} y=${y} width=${w} height=${bar} fill=${colours[v.ver]}
              data-ver=${v.ver} data-devices=${v.devices}><title>${(v.ver || '未知版本') + '：' + v.devices}</title></rect>`;
            x += w;
            return r;
          })}
          <text x=${label + width + 6} y=${y + bar * 0.7}>${m.devices}</text>
        </g>`;
      })}
    </svg>
    <ul class="legend">${all.map(
      (v) => html`<li><span class="swatch" style=${'background:' + colours[v]}></span>${v || '未知版本'}</li>`,
    )}</ul>
  </div>`;
}

export function Fleet() {
  const [days, setDays] = useState(30);
  const summary = useLoad(() => api('GET', '/api/ui/fleet', { days }), [days]);
  const { form, bind } = useForm({ model: '', ver: '', days: '0' });
  const [query, setQuery] = useState({ model: '', ver: '', days: '0' });
  // The serials each page started after, so that "previous" goes back without offsets.
  const [starts, setStarts] = useState(['']);
  const after = starts[starts.length - 1];
  const list = useLoad(() => api('GET', '/api/ui/fleet/device', { ...query, after, limit: LIMIT }), [
    query.model, query.ver, query.days, after,
  ]);

  const outcomeCols = [
    { title: '版本', key: 'ver' },
    { title: '已提供', key: 'offered' },
    { title: '成功', key: 'succeeded' },
    { title: '失败', key: 'failed' },
    { title: '待定', key: 'pending' },
    { title: '阶段', render: (v) => (v.stage === undefined ? '—' : JSON.stringify(v.stage)) },
  ];
  const deviceCols = [
    { title: '主板序列号', key: 'sn' },
    { title: '型号', key: 'model' },
    { title: '版本', render: (d) => d.ver || '未知' },
    { title: '部件', render: (d) => `mcu ${d.mcu || '-'} / rom ${d.rom || '-'} / app ${d.app || '-'}` },
    { title: '提供', key: 'offered' },
    { title: '最近检查', render: (d) => (d.last_seen || '').replace('T', ' ').slice(0, 19) },
  ];

  const search = (e) => {
    e.preventDefault();
    setQuery({ model: form.model.trim(), ver: form.ver.trim(), days: form.days.trim() || '0' });
    setStarts(['']);
  };

  const s = summary.data;
  return html`<div class="page fleet">
    <${Card} title="设备版本分布">
      <${ErrorBar} error=${summary.error} onRetry=${summary.reload} />
      <${Loading} show=${summary.loading && !s} />
      ${s &&
      html`<p class="fleet-total">共 <b data-total>${s.devices}</b> 台设备；
          超过 <select aria-label="未检查天数" value=${days} onChange=${(e) => setDays(Number(e.target.value))}>
            ${[7, 30, 90, 180].map((d) => html`<option value=${d}>${d}</option>`)}
          </select> 天未检查更新：<b data-not-seen>${s.not_seen.devices}</b> 台</p>
        ${s.models.length ? html`<${Bars} models=${s.models} />` : html`<p>还没有设备检查过更新</p>`}
        <h3>各版本升级结果</h3>
        <${Table} cols=${outcomeCols} rows=${s.versions} rowKey=${(v) => v.ver} empty="还没有提供过升级" />`}
    <//>
    <${Card} title="设备">
      <form class="filters" onSubmit=${search}>
        <${Field} label="型号"><input ...${bind('model')} maxlength="64" /><//>
        <${Field} label="版本"><input ...${bind('ver')} maxlength="32" /><//>
        <${Field} label="未检查天数"><input ...${bind('days')} type="number" min="0" max="3650" /><//>
        <${Btn} type="submit" kind="small">查询<//>
      </form>
      <${ErrorBar} error=${list.error} onRetry=${list.reload} />
      <${Loading} show=${list.loading && !list.data} />
      ${list.data &&
      html`<${Table} cols=${deviceCols} rows=${list.data.list} rowKey=${(d) => d.sn} empty="没有符合条件的设备" />
        <div class="pager">
          <${Btn} kind="small ghost" disabled=${starts.length < 2} onClick=${() => setStarts(starts.slice(0, -1))}>上一页<//>
          <${Btn} kind="small ghost" disabled=${!list.data.next} onClick=${() => setStarts([...starts, list.data.next])}>下一页<//>
        </div>`}
    <//>
  </div>`;
}
