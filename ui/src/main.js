// The console: sign-in, the navigation tree the service gives for the user's roles, and one page per route.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import './style.css';
import { api, getSession, onSession, setSession } from './api.js';
import { Btn, ErrorBar, Loading, html, useAction, useLoad } from './ui.js';
import { Login } from './pages/login.js';
import { Devices } from './pages/devices.js';
import { Distributors } from './pages/distributors.js';
import { AppProducts } from './pages/apps.js';
import { AppReleases } from './pages/releases.js';
import { Firmware } from './pages/firmware.js';
import { OpLog } from './pages/oplog.js';
import { Fleet } from './pages/fleet.js';

const pages = {
  '/device': Devices,
  '/distrib': Distributors,
  '/app': AppProducts,
  '/edition/app': AppReleases,
  '/edition/firmware': Firmware,
  '/oplog': OpLog,
  '/fleet': Fleet,
  '/user': UserNote,
};

function UserNote() {
  return html`<section class="card"><h2>用户管理</h2>
    <p>账号与角色由用户中心统一管理，本服务不保存用户信息。请在用户中心维护账号和角色。</p></section>`;
}

function currentRoute() {
  const h = decodeURIComponent(location.hash.replace(/^#/, ''));
  return h || '';
}

function useRoute() {
  const [route, setRoute] = useState(currentRoute());
  useEffect(() => {
    const f = () => setRoute(currentRoute());
    addEventListener('hashchange', f);
    // The address may have changed between the first render and now, with nobody listening yet: on a busy
    // machine a page asked for right after sign-in otherwise stayed blank.
    f();
    return () => removeEventListener('hashchange', f);
  }, []);
  return route;
}

// Routes are the menu entries' urls that start with "/"; entries without one only group their children.
function firstPage(nodes) {
  for (const n of nodes || []) {
    if (n.url && n.url.startsWith('/') && pages[n.url]) return n.url;
    const c = firstPage(n.children);
    if (c) return c;
  }
  return '';
}

function Menu({ nodes, route, onGo }) {
  return html`<ul>${(nodes || []).map((n) => {
    const leaf = n.url && n.url.startsWith('/');
    return html`<li key=${n.url}>
      ${leaf
        ? html`<a href=${'#' + n.url} class=${route === n.url ? 'active' : ''} onClick=${onGo}
            aria-current=${route === n.url ? 'page' : undefined}>${n.title}</a>`
        : html`<span class="group">${n.title}</span>`}
      ${n.children && n.children.length ? html`<${Menu} nodes=${n.children} route=${route} onGo=${onGo} />` : null}
    </li>`;
  })}</ul>`;
}

function Shell({ session }) {
  const route = useRoute();
  const [navOpen, setNavOpen] = useState(false);
  const menu = useLoad(() => api('GET', '/api/ui/menu'), []);
  const rights = useLoad(() => api('GET', '/api/ui/rights'), []);
  const logout = useAction(async () => {
    try {
      await api('GET', '/api/um/logout');
    } finally {
      setSession(null);
      location.hash = '';
    }
  });

  // The first page is chosen only while no page is asked for; the address is read as it is now, since a page
  // asked for while the menu loaded may not have reached `route` yet.
  useEffect(() => {
    if (!currentRoute() && menu.data) {
      const first = firstPage(menu.data);
      if (first) location.replace('#' + first);
    }
  }, [route, menu.data]);

  const Page = pages[route];
  return html`<div class=${'shell' + (navOpen ? ' nav-open' : '')}>
    <header class="top">
      <button type="button" class="nav-toggle small" aria-expanded=${navOpen} onClick=${() => setNavOpen(!navOpen)}>菜单</button>
      <h1>tolva 管理控制台</h1>
      <span class="user">${session.name || session.login}</span>
      <${Btn} kind="small ghost" busy=${logout.busy} onClick=${() => logout.run()}>退出登录<//>
    </header>
    <nav class="side" aria-label="主菜单">
      <${Loading} show=${menu.loading} />
      <${ErrorBar} error=${menu.error} onRetry=${menu.reload} />
      ${menu.data && html`<${Menu} nodes=${menu.data} route=${route} onGo=${() => setNavOpen(false)} />`}
    </nav>
    <main class="content">
      <${ErrorBar} error=${rights.error} onRetry=${rights.reload} />
      ${Page
        ? html`<${Page} key=${route} rights=${rights.data || {}} />`
        : route
          ? html`<section class="card"><p>页面不存在：${route}</p></section>`
          : null}
    </main>
  </div>`;
}

function App() {
  const [session, setS] = useState(getSession());
  useEffect(() => onSession(setS), []);
  return session ? html`<${Shell} session=${session} />` : html`<${Login} />`;
}

render(html`<${App} />`, document.getElementById('app'));
